#pragma once
// The host's bitrate controller: after every frame sent it lowers the target
// quickly when loss or delay rises and raises it slowly otherwise, within
// [500,000, 12,000,000] bits per second.
//
// Threading: a plain value owned by the host's video task.

#include <cstdint>

namespace zelk::codec {

inline constexpr std::uint32_t kMinControlledBitrate = 500'000;
inline constexpr std::uint32_t kMaxControlledBitrate = 12'000'000;

struct BitrateController {
  std::uint32_t bitrate = 0;   // bits per second
  std::uint32_t baseline = 0;  // smallest delay seen so far; 0 = none yet

  friend bool operator==(const BitrateController&, const BitrateController&) = default;
};

// A controller starting at `bitrate` clamped to the controlled range.
BitrateController clamp_bitrate(std::uint32_t bitrate);

// Feeds one delay sample (the caller's unit, milliseconds in practice) and a
// loss fraction; returns the new bitrate, which is also stored. Loss above 2 %
// or a delay above 1.5 times the baseline lowers the rate by 15 % (30 % when
// loss exceeds 10 %); otherwise it rises by 256,000.
std::uint32_t adapt_bitrate(BitrateController& controller, std::uint32_t delay, float loss);

}  // namespace zelk::codec
