#pragma once
// Holds every packet read from a packet descriptor for a fixed delay, then
// writes it back into the same descriptor, in the order read. On a TUN device
// the kernel takes a written packet as arriving on the device, so routing that
// sends a link's packets into the device delays that link: tc netem's delay
// for kernels built without netem.
//
// At most `limit` packets are held; a packet read while the line is full is
// dropped, as a real link's full queue drops it.
//
// THREADING: the reader and the writer are two coroutines on one
// single-threaded executor; they meet at the queue, and the reader wakes the
// writer through a timer when the queue was empty.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

namespace zelk::nat_testing {

class DelayLine {
 public:
  // Takes over `fd` (a TUN device, or a datagram socket in tests).
  DelayLine(const asio::any_io_executor& ex, int fd, std::chrono::microseconds delay, std::size_t limit);

  // Moves packets until the descriptor fails or stop() is called; returns
  // the read error, if any, that ended it.
  asio::awaitable<std::error_code> run();
  void stop();

  std::uint64_t dropped() const { return dropped_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    std::vector<std::uint8_t> packet;
  };

  asio::awaitable<std::error_code> read_packets();
  asio::awaitable<void> write_due_packets();

  asio::posix::stream_descriptor device_;
  asio::steady_timer wake_;
  std::chrono::microseconds delay_;
  std::size_t limit_;
  std::deque<Held> held_;
  std::vector<std::uint8_t> read_buffer_;
  std::uint64_t dropped_ = 0;
  bool stopped_ = false;
};

}  // namespace zelk::nat_testing
