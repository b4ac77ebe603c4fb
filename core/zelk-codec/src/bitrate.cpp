/*
 * Adapts the target bitrate to one path sample at a time. A DelayBaseline keeps the smallest delay
 * of each recent time slot. adapt_bitrate cuts by a factor on loss or on delay well above that
 * baseline, and otherwise climbs by a fixed step under the controller's ceiling. EncoderRateGate
 * then passes only large, spaced-out changes on to the encoder.
 */
#include "zelk/codec/bitrate.hpp"

#include <algorithm>
#include <cmath>

namespace zelk::codec {
namespace {

using std::chrono::microseconds;

// Loss at exactly a bound takes the milder branch, since both tests below are strict.
constexpr float kLossLow = 0.02f;
constexpr float kLossHigh = 0.1f;
constexpr float kFactorLow = 0.85f;
constexpr float kFactorHigh = 0.70f;
constexpr std::uint32_t kStep = 256'000;
// Rises this small are jitter (scheduling, a burst on a fast LAN, Wi-Fi).
constexpr microseconds kJitterAllowance{10'000};

}  // namespace

bool is_delayed(const DelayBaseline& baseline, microseconds delay) {
  const auto base = baseline.value();
  if (!base) return false;
  // With a 20 ms baseline the allowance is 10 ms, so 30 ms is not delayed but 30.001 ms is; with
  // 400 us the 10 ms floor sets the limit at 10.4 ms.
  return delay > *base + std::max(*base / 2, kJitterAllowance);
}

// Expired slots leave from the front and the rest shift down, keeping start order; a sample inside
// the newest slot's span only lowers its minimum.
void DelayBaseline::add(BitrateClock::time_point now, microseconds delay) {
  std::size_t gone = 0;
  while (gone < count_ && slots_[gone].start + kSlot <= now - kWindow) ++gone;
  std::copy(slots_.begin() + static_cast<std::ptrdiff_t>(gone), slots_.begin() + static_cast<std::ptrdiff_t>(count_),
            slots_.begin());
  count_ -= gone;

  if (count_ > 0 && now < slots_[count_ - 1].start + kSlot) {
    slots_[count_ - 1].min = std::min(slots_[count_ - 1].min, delay);
    return;
  }
  // Full only if the clock jumped back; the oldest slot makes room.
  if (count_ == kSlots) {
    std::copy(slots_.begin() + 1, slots_.end(), slots_.begin());
    --count_;
  }
  slots_[count_++] = Slot{now, delay};
}

std::optional<microseconds> DelayBaseline::value() const {
  if (count_ == 0) return std::nullopt;
  return std::min_element(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(count_),
                          [](const Slot& a, const Slot& b) { return a.min < b.min; })
      ->min;
}

BitrateController clamp_bitrate(std::uint32_t bitrate) {
  return {std::clamp(bitrate, kMinControlledBitrate, kMaxControlledBitrate), kMaxControlledBitrate, {}};
}

void apply_preset(BitrateController& c, std::uint32_t preset_bitrate) {
  c.bitrate = std::clamp(preset_bitrate, kMinControlledBitrate, kMaxControlledBitrate);
  c.ceiling = c.bitrate;
}

std::uint32_t adapt_bitrate(BitrateController& c, BitrateClock::time_point now, microseconds delay, float loss) {
  loss = std::isnan(loss) ? 0.0f : std::clamp(loss, 0.0f, 1.0f);
  // Re-clamped so that the std::clamp below never gets a ceiling under the floor.
  const std::uint32_t ceiling = std::clamp(c.ceiling, kMinControlledBitrate, kMaxControlledBitrate);
  // Zero means no measurement and leaves the baseline alone; a sample is added before the check,
  // so a new lower delay is its own baseline.
  if (delay > microseconds::zero()) c.baseline.add(now, delay);
  if (loss > kLossLow || is_delayed(c.baseline, delay)) {
    const float product = static_cast<float>(c.bitrate) * (loss > kLossHigh ? kFactorHigh : kFactorLow);
    // Both factors are below 1, so the truncated product always fits 32 bits.
    c.bitrate = std::clamp(static_cast<std::uint32_t>(product), kMinControlledBitrate, ceiling);
  } else {
    const std::uint64_t raised = std::uint64_t{c.bitrate} + kStep;
    c.bitrate = static_cast<std::uint32_t>(std::min<std::uint64_t>(raised, ceiling));
  }
  return c.bitrate;
}

std::optional<std::uint32_t> EncoderRateGate::adapted(std::uint32_t bitrate, BitrateClock::time_point now) {
  // Widened so moved * 10 cannot wrap; with 4'000'000 applied, 3'604'000 stays and 3'600'000
  // passes.
  const std::uint64_t moved = bitrate > applied_ ? bitrate - applied_ : applied_ - bitrate;
  // 10 % of the rate the encoder has, compared without rounding.
  if (moved == 0 || moved * 10 < applied_) return std::nullopt;
  if (now - changed_at_ < spacing_) return std::nullopt;
  applied(bitrate, now);
  return bitrate;
}

}  // namespace zelk::codec
