#pragma once
// The device store, kept off the rendezvous threads: SQLite runs on a thread
// of its own, and the rendezvous threads ask for PC IDs through awaitables
// and never wait for the disk.
//
// It keeps, for every rendezvous thread:
// - the IDs it has seen on disk (a bounded cache), so a device that registers
//   again is answered at once;
// - one lookup in flight per key: a second registration of a key whose ID is
//   still being looked up or written waits for the same answer, so a key
//   never draws two IDs;
// - when each device was last seen, handed to the thread every
//   `seen_period` instead of written once per registration.
//
// The thread takes whatever has queued up as one batch: keys found on disk
// are answered at once; then all new keys get their IDs, together with the
// last-seen times, in one transaction, and are answered only once that is on
// disk. An ID a client was told therefore survives a crash right after.
//
// THREADING: construct through start(); every other method may be called,
// and the awaitables run, on any rendezvous thread. The cache and the lookups
// in flight sit under one mutex, the worker's queue under another; an answer
// reaches each waiting coroutine by asio::post to that coroutine's executor.
// The destructor (once the rendezvous loops have stopped) writes what is
// still queued and joins the thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "store.hpp"

namespace zelk::rendezvous {

class StoreWorker {
 public:
  struct Options {
    std::chrono::milliseconds seen_period{30'000};
    std::size_t cache_limit = std::size_t{1} << 18;
  };
  struct Found {
    std::string pc_id;
    bool created = false;  // drawn for this lookup
  };
  // The key's ID, or nullopt for a key that has none and was not to get one.
  using Answer = std::expected<std::optional<Found>, StoreError>;

  static std::shared_ptr<StoreWorker> start(Store store, Options options);
  static std::shared_ptr<StoreWorker> start(Store store) { return start(std::move(store), Options{}); }
  StoreWorker(const StoreWorker&) = delete;
  StoreWorker& operator=(const StoreWorker&) = delete;
  ~StoreWorker();

  // The key's ID when the cache holds it (no waiting).
  std::optional<std::string> cached(const Store::Key& key) const;
  // The key's ID; a key without one gets a new one only when `may_create`.
  asio::awaitable<Answer> pc_id_for(Store::Key key, bool may_create);
  // Notes that the device registered now; written with the next batch.
  void seen(const Store::Key& key);
  // Lets the thread write what is queued and end; later lookups fail.
  void finish();

 private:
  // One waiting coroutine; `answer` is set on its executor only.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer wake;
    std::optional<Answer> answer;
  };
  struct Request {
    Store::Key key;
    bool may_create;
  };

  StoreWorker(Store store, Options options);
  void thread_main();
  void work(std::vector<Request> requests, std::vector<Store::Seen> seen);
  void complete(const Store::Key& key, Answer answer);

  Store store_;  // the worker thread's alone
  Options options_;

  // Shared by the rendezvous threads and the worker, under cache_mu_.
  mutable std::mutex cache_mu_;
  std::unordered_map<std::string, std::string> known_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>> pending_;
  bool finished_ = false;

  // The worker's queue, under mu_.
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Request> requests_;
  std::unordered_map<std::string, std::int64_t> seen_;
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace zelk::rendezvous
