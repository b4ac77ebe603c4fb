/*
 * Runs a Store on its own thread behind a shared cache and a per-key list of waiting coroutines.
 * pc_id_for answers from known_, or parks a Waiter in pending_, and only a key's first waiter
 * queues a Request and wakes the thread. thread_main drains the queue, adding last-seen times each
 * seen_period or on stopping, and hands the batch to work. work answers keys found on disk and
 * assigns new ones in one transaction. complete caches IDs and posts the answer to each waiter's
 * own executor.
 */
#include "store_worker.hpp"

#include "zelk/base/thread_name.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace zelk::rendezvous {
namespace {

using Clock = std::chrono::steady_clock;

// The key's raw bytes as a string, the map key of known_, pending_ and seen_.
std::string as_text(const Store::Key& key) { return std::string(key.begin(), key.end()); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<StoreWorker> StoreWorker::start(Store store, Options options) {
  std::shared_ptr<StoreWorker> worker(new StoreWorker(std::move(store), options));
  // A raw pointer is enough: the destructor joins the thread before the object goes away.
  worker->thread_ = std::thread([raw = worker.get()] { raw->thread_main(); });
  return worker;
}

StoreWorker::StoreWorker(Store store, Options options) : store_(std::move(store)), options_(options) {}

StoreWorker::~StoreWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> StoreWorker::cached(const Store::Key& key) const {
  std::lock_guard lock(cache_mu_);
  auto it = known_.find(as_text(key));
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<StoreWorker::Answer> StoreWorker::pc_id_for(Store::Key key, bool may_create) {
  std::string text = as_text(key);
  // The timer expires at time_point::max, so only the cancel() in complete ends the wait.
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  std::optional<Answer> now;
  bool first = false;
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = known_.find(text); it != known_.end()) {
      now = Found{it->second, false};
    } else if (finished_) {
      now = std::unexpected(StoreError{StoreError::Kind::Query, "the device store is closed"});
    } else {
      // Later waiters only append here and receive the first one's answer.
      auto& waiting = pending_[text];
      first = waiting.empty();
      waiting.push_back(waiter);
    }
  }
  if (now) co_return std::move(*now);
  if (first) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(Request{std::move(key), may_create});
    }
    wake_.notify_one();
  }
  while (!waiter->answer) co_await waiter->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return std::move(*waiter->answer);
}

void StoreWorker::seen(const Store::Key& key) {
  std::lock_guard lock(mu_);
  seen_[as_text(key)] = unix_now();
}

void StoreWorker::finish() {
  {
    std::lock_guard lock(cache_mu_);
    finished_ = true;
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
}

void StoreWorker::thread_main() {
  zelk::name_this_thread("zelk-store");
  auto next_seen = Clock::now() + options_.seen_period;
  std::unique_lock lock(mu_);
  for (;;) {
    // Also wakes when next_seen passes, so last-seen times get written even when no lookups
    // arrive.
    wake_.wait_until(lock, next_seen, [&] { return !requests_.empty() || stopping_; });
    const bool stopping = stopping_;
    auto requests = std::exchange(requests_, {});
    std::vector<Store::Seen> seen;
    if (stopping || Clock::now() >= next_seen) {
      for (auto& [key, at] : seen_) seen.push_back(Store::Seen{Store::Key(key.begin(), key.end()), at});
      seen_.clear();
      next_seen = Clock::now() + options_.seen_period;
    }
    // Disk work runs unlocked, so rendezvous threads can keep queueing meanwhile.
    lock.unlock();
    if (!requests.empty() || !seen.empty()) work(std::move(requests), std::move(seen));
    lock.lock();
    // Anything queued during the last batch forces one more round before the thread ends.
    if (stopping && requests_.empty() && seen_.empty()) break;
  }
}

void StoreWorker::work(std::vector<Request> requests, std::vector<Store::Seen> seen) {
  // Keys already on disk need no transaction and are answered first.
  std::vector<Store::Key> to_create;
  for (auto& r : requests) {
    auto held = store_.find(r.key);
    if (!held) {
      complete(r.key, std::unexpected(held.error()));
    } else if (*held) {
      complete(r.key, Found{**held, false});
    } else if (!r.may_create) {
      complete(r.key, std::nullopt);
    } else {
      to_create.push_back(std::move(r.key));
    }
  }
  // assign still runs with no new keys when there are last-seen times to write.
  if (to_create.empty() && seen.empty()) return;
  auto results = store_.assign(to_create, seen);
  for (std::size_t i = 0; i < to_create.size(); ++i) {
    auto& r = results[i];
    if (r) {
      complete(to_create[i], Found{std::move(r->pc_id), r->created});
    } else {
      complete(to_create[i], std::unexpected(std::move(r.error())));
    }
  }
}

void StoreWorker::complete(const Store::Key& key, Answer answer) {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(cache_mu_);
    const std::string text = as_text(key);
    // Only answers holding an ID are cached; errors and nullopt are asked again next time.
    if (answer && *answer) {
      // Clearing a full cache now and then is cheaper than tracking use, and a
      // miss costs one indexed read on the worker thread.
      if (known_.size() >= options_.cache_limit) known_.clear();
      known_.emplace(text, (*answer)->pc_id);
    }
    auto it = pending_.find(text);
    if (it == pending_.end()) return;
    waiting = std::move(it->second);
    pending_.erase(it);
  }
  // Each waiter moves into its handler: its timer must be destroyed on its own
  // executor, never here when the coroutine let go of it first.
  for (auto& waiter : waiting) {
    auto ex = waiter->wake.get_executor();
    // The copied answer is stored, and the timer cancelled, on the waiter's executor, which is the
    // only place `answer` is touched.
    asio::post(ex, [waiter = std::move(waiter), answer] {
      waiter->answer = answer;
      waiter->wake.cancel();
    });
  }
}

}  // namespace zelk::rendezvous
