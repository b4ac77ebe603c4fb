#pragma once
// Heavy work that may wait its turn (checking a registration's signature):
// one job runs per pass through the loop's ready handlers, after everything
// else that was ready. A flood of such work then waits here, in a queue of
// its own, instead of in front of other clients' requests; and the clients
// behind it, each waiting for its answer, send nothing new meanwhile.
//
// THREADING: used on one single-threaded executor (the rendezvous thread);
// jobs run there, synchronously, one at a time.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace zelk::rendezvous {

class SlowLane {
 public:
  explicit SlowLane(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  SlowLane(const SlowLane&) = delete;
  SlowLane& operator=(const SlowLane&) = delete;

  // Runs `job` when its turn comes and gives its result.
  template <class T>
  asio::awaitable<T> run(std::function<T()> job) {
    auto waiter = std::make_shared<Waiter<T>>(ex_);
    jobs_.push_back([waiter, job = std::move(job)] {
      waiter->result = job();
      waiter->wake.cancel();
    });
    schedule();
    while (!waiter->result) co_await waiter->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return std::move(*waiter->result);
  }

  std::size_t waiting() const { return jobs_.size(); }

 private:
  template <class T>
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer wake;
    std::optional<T> result;
  };

  // Posts the next job behind whatever is ready now.
  void schedule();

  asio::any_io_executor ex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

}  // namespace zelk::rendezvous
