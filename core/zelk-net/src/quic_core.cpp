/*
 * Supplies small building blocks for QUIC connections: an ngtcp2 timestamp, a wakeup for waiting
 * coroutines, and a queue for received stream bytes. The wakeup resumes waiters by cancelling a
 * timer that never expires on its own. The queue copies data into fixed-size blocks from a shared
 * pool and returns each block once reads empty it. Stream works out its direction flags from its
 * ID.
 */
#include "quic_core.hpp"

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zelk::net::detail {

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// With the expiry at the latest time point, a wait ends only through cancel().
Wakeup::Wakeup(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

void Wakeup::notify() {
  // Waiters re-check their own condition after waking, so a notify with nobody waiting needs no
  // record.
  if (waiters_ > 0) timer_.cancel();
}

asio::awaitable<bool> Wakeup::wait() {
  // Once the caller's operation is cancelled, awaiting anything more would
  // throw; check first and report instead.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  ++waiters_;
  // as_tuple turns the operation_aborted error from cancel() into a value instead of an exception.
  co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  --waiters_;
  state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

StreamError cancelled_stream_error() { return StreamError{StreamError::Kind::Cancelled, 0, "operation cancelled"}; }

StreamError closed_stream_error(const CloseInfo& info) {
  return StreamError{StreamError::Kind::ConnectionClosed, info.code, info.text};
}

std::unique_ptr<std::uint8_t[]> BlockPool::get() {
  if (free_.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
  auto b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void BlockPool::put(std::unique_ptr<std::uint8_t[]> block) {
  // Past kKeep idle blocks, the block is freed when `block` goes out of scope.
  if (free_.size() < kKeep) free_.push_back(std::move(block));
}

void ByteQueue::append(const std::uint8_t* data, std::size_t len) {
  size_ += len;
  while (len > 0) {
    // A new block starts when the last one is full. For example, 40 KiB appended to an empty queue
    // fills one 32 KiB block and puts 8 KiB in a second.
    if (blocks_.empty() || blocks_.back().end == BlockPool::kBlock) blocks_.push_back(Block{pool_->get(), 0, 0});
    Block& b = blocks_.back();
    const std::size_t n = std::min(len, BlockPool::kBlock - b.end);
    std::memcpy(b.data.get() + b.end, data, n);
    b.end += n;
    data += n;
    len -= n;
  }
}

std::size_t ByteQueue::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // Bounding by size_ keeps front() from being called on an empty deque.
  while (done < out.size() && done < size_) {
    Block& b = blocks_.front();
    const std::size_t n = std::min(out.size() - done, b.end - b.begin);
    std::memcpy(out.data() + done, b.data.get() + b.begin, n);
    b.begin += n;
    done += n;
    if (b.begin == b.end) {
      // Even the last block goes back to the pool: an idle stream (a
      // server's thousands of quiet clients) then holds no block at all.
      pool_->put(std::move(b.data));
      blocks_.pop_front();
    }
  }
  size_ -= done;
  return done;
}

void ByteQueue::clear() {
  for (auto& b : blocks_) pool_->put(std::move(b.data));
  blocks_.clear();
  size_ = 0;
}

// A unidirectional stream only receives when the peer opened it and only sends when it was opened
// locally.
Stream::Stream(std::int64_t stream_id, bool is_local, const asio::any_io_executor& ex,
               std::shared_ptr<BlockPool> pool)
    : id(stream_id),
      local(is_local),
      bidi(ngtcp2_is_bidi_stream(stream_id) != 0),
      has_recv(bidi || !is_local),
      has_send(bidi || is_local),
      wake(ex),
      received(std::move(pool)) {}

}  // namespace zelk::net::detail
