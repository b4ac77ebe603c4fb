#include "zelk/codec/bitrate.hpp"

#include <algorithm>
#include <cmath>

namespace zelk::codec {
namespace {

constexpr float kLossLow = 0.02f;
constexpr float kLossHigh = 0.1f;
constexpr float kFactorLow = 0.85f;
constexpr float kFactorHigh = 0.70f;
constexpr std::uint32_t kStep = 256'000;

}  // namespace

BitrateController clamp_bitrate(std::uint32_t bitrate) {
  return {std::clamp(bitrate, kMinControlledBitrate, kMaxControlledBitrate), 0};
}

std::uint32_t adapt_bitrate(BitrateController& c, std::uint32_t delay, float loss) {
  loss = std::isnan(loss) ? 0.0f : std::clamp(loss, 0.0f, 1.0f);
  if (c.baseline == 0 || delay < c.baseline) c.baseline = delay;
  // In 64 bits: baseline + baseline / 2 would wrap for baselines above 2^32 / 1.5.
  const bool delayed = std::uint64_t{delay} > std::uint64_t{c.baseline} + c.baseline / 2;
  if (loss > kLossLow || delayed) {
    const float product = static_cast<float>(c.bitrate) * (loss > kLossHigh ? kFactorHigh : kFactorLow);
    // Both factors are below 1, so the truncated product always fits 32 bits.
    c.bitrate = std::clamp(static_cast<std::uint32_t>(product), kMinControlledBitrate, kMaxControlledBitrate);
  } else {
    const std::uint64_t raised = std::uint64_t{c.bitrate} + kStep;
    c.bitrate = static_cast<std::uint32_t>(std::min<std::uint64_t>(raised, kMaxControlledBitrate));
  }
  return c.bitrate;
}

}  // namespace zelk::codec
