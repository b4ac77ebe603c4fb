/*
 * A reader coroutine appends time-stamped copies of packets to held_, and a writer coroutine
 * sleeps on wake_ until the front packet is due, then writes every due packet. Both share held_
 * and stopped_. stop() sets the flag and cancels the device and the timer so that both leave their
 * waits.
 */
#include "delay_line.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

namespace zelk::nat_testing {
namespace {

// Errors come back as values rather than exceptions, so cancellation is an ordinary result.
const auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Larger than any packet a TUN device of the usual MTU hands over.
constexpr std::size_t kMaxPacket = 65535;

}  // namespace

DelayLine::DelayLine(const asio::any_io_executor& ex, int fd, std::chrono::microseconds delay, std::size_t limit)
    : device_(ex, fd), wake_(ex), delay_(delay), limit_(limit), read_buffer_(kMaxPacket) {}

asio::awaitable<std::error_code> DelayLine::run() {
  using namespace asio::experimental::awaitable_operators;
  // Waits for both coroutines; only the reader yields an error code.
  co_return co_await (read_packets() && write_due_packets());
}

void DelayLine::stop() {
  stopped_ = true;
  std::error_code ignored;
  device_.cancel(ignored);
  wake_.cancel();
}

asio::awaitable<std::error_code> DelayLine::read_packets() {
  std::error_code failure;
  while (!stopped_) {
    const auto [ec, n] = co_await device_.async_read_some(asio::buffer(read_buffer_), kAsTuple);
    if (ec) {
      if (ec != asio::error::operation_aborted) failure = ec;
      break;
    }
    // A full queue drops the newest packet.
    if (held_.size() >= limit_) {
      ++dropped_;
      continue;
    }
    const auto first = read_buffer_.begin();
    held_.push_back({Clock::now() + delay_, std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(n))});
    // A fixed delay means a later packet is never due before the front one, so the writer needs
    // waking only when it sleeps on an empty queue.
    if (held_.size() == 1) wake_.cancel();  // the writer sleeps until told
  }
  stopped_ = true;
  wake_.cancel();
  co_return failure;
}

asio::awaitable<void> DelayLine::write_due_packets() {
  while (!stopped_) {
    // An empty queue sleeps until cancelled; a cancelled wait just loops to recompute.
    wake_.expires_at(held_.empty() ? Clock::time_point::max() : held_.front().due);
    co_await wake_.async_wait(kAsTuple);
    const auto now = Clock::now();
    while (!stopped_ && !held_.empty() && held_.front().due <= now) {
      // A packet the kernel refuses is lost, as on a wire.
      std::error_code ignored;
      device_.write_some(asio::buffer(held_.front().packet), ignored);
      held_.pop_front();
    }
  }
}

}  // namespace zelk::nat_testing
