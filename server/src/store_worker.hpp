#pragma once
// The device store, kept off the rendezvous thread: SQLite runs on a thread
// of its own, and the rendezvous thread asks for PC IDs through awaitables
// and never waits for the disk.
//
// On the rendezvous thread it keeps:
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
// THREADING: construct through start(); call every other method, and run the
// awaitables, on the rendezvous thread (the executor given to start()). The
// worker thread meets it in one mutex-guarded queue, and answers come back
// by asio::post to that executor. The destructor (once the rendezvous loop
// has stopped) writes what is still queued and joins the thread.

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

  static std::shared_ptr<StoreWorker> start(Store store, asio::any_io_executor loop, Options options);
  static std::shared_ptr<StoreWorker> start(Store store, asio::any_io_executor loop) {
    return start(std::move(store), std::move(loop), Options{});
  }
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
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer wake;
    std::optional<Answer> answer;
  };
  struct Request {
    Store::Key key;
    bool may_create;
  };

  StoreWorker(Store store, asio::any_io_executor loop, Options options);
  void thread_main();
  void work(std::vector<Request> requests, std::vector<Store::Seen> seen);
  void post_answer(const Store::Key& key, Answer answer);
  void complete(const std::string& key, Answer answer);

  Store store_;  // the worker thread's alone
  asio::any_io_executor loop_;
  Options options_;
  std::weak_ptr<StoreWorker> self_;

  // The rendezvous thread's alone.
  std::unordered_map<std::string, std::string> known_;
  std::unordered_map<std::string, std::shared_ptr<Waiter>> pending_;
  bool finished_ = false;

  // Shared, under mu_.
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Request> requests_;
  std::unordered_map<std::string, std::int64_t> seen_;
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace zelk::rendezvous
