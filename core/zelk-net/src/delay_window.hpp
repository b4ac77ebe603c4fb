#pragma once
// How many bytes of bulk data (a file) a stream may have in flight, sent and
// not yet acknowledged, so that the data keeps only a short queue at the
// path's bottleneck. Loss-based congestion control fills the bottleneck's
// buffer before it backs off, and whatever the session sends next (a key
// press) then waits behind all of it; this window grows while the round trip
// stays within the target of the least one seen and shrinks as queueing
// delay passes it, the way background transfers yield to interactive traffic.
//
// Each acknowledgement moves the window by up to the bytes it acknowledged:
// with no queue it doubles in a round trip, at twice the target it halves.
// The queueing delay is the smallest of the last few round-trip samples over
// the least ever seen, so that a delayed acknowledgement or a busy machine's
// late reply does not count as a queue.
//
// THREADING: plain state of one stream, used on its connection's executor.

#include <array>
#include <chrono>
#include <cstdint>

namespace zelk::net {

class DelayWindow {
 public:
  static constexpr std::uint64_t kInitial = 256 * 1024;
  static constexpr std::uint64_t kFloor = 8 * 1024;
  static constexpr std::uint64_t kCeiling = 64 * 1024 * 1024;
  static constexpr std::chrono::microseconds kTarget{4000};

  std::uint64_t bytes() const { return bytes_; }
  // `acked` bytes were acknowledged; `latest_rtt` is the newest round-trip
  // sample and `min_rtt` the least seen on the path.
  void on_acked(std::uint64_t acked, std::chrono::nanoseconds latest_rtt, std::chrono::nanoseconds min_rtt);

 private:
  std::uint64_t bytes_ = kInitial;
  std::array<std::chrono::nanoseconds, 4> recent_{};
  std::size_t next_ = 0;
  std::size_t samples_ = 0;
};

}  // namespace zelk::net
