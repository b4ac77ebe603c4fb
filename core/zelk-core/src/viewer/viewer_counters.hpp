#pragma once
// The statistics counters of one viewer session, shared by its video reader
// (frames and bytes), its control reader (latency) and its statistics ticker
// (which reads them all).
//
// THREADING: every field is an atomic updated without a lock; nothing relies
// on an order between updates of different fields.

#include <atomic>
#include <cstdint>

namespace zelk::core {

struct ViewerCounters {
  // Frames decoded so far, dropped ones included.
  std::atomic<std::uint64_t> frames_decoded{0};
  // Video bytes on the wire: each video frame's payload plus its 29 bytes of
  // length, counter, type and tag.
  std::atomic<std::uint64_t> bytes_received{0};
  // Decoded frames dropped because the event channel was full.
  std::atomic<std::uint64_t> frames_dropped{0};
  // Milliseconds from sending the last answered Ping to reading its Pong.
  std::atomic<std::uint32_t> latency_ms{0};
};

}  // namespace zelk::core
