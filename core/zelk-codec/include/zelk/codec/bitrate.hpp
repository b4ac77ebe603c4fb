#pragma once
// The host's bitrate controller. After every frame sent it is given the
// link's round-trip time and the share of packets lost since the frame before;
// it lowers the target quickly when loss or queueing delay rises and raises it
// slowly otherwise, between 500,000 bit/s and its ceiling. The ceiling is
// 12,000,000 bit/s until the viewer picks a quality preset; from then on it is
// that preset's rate, the most the viewer asked to receive.
//
// Queueing delay is the round-trip time above a baseline that follows the
// path: the smallest round-trip time of the last few seconds. A brief spike is
// judged against the path as it was just before; a path whose round-trip time
// settled higher (another route, a relay) stops counting as delayed once the
// older samples have left the window. Times keep their sub-millisecond
// precision, and a rise of up to 10 ms is taken for jitter, not for a queue:
// a LAN that wobbles between 1 and 2 ms is not congested.
//
// THREADING: a plain value owned by the host's video task. The caller passes
// the time of each sample, so tests drive the window with a clock of their own.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zelk::codec {

inline constexpr std::uint32_t kMinControlledBitrate = 500'000;
inline constexpr std::uint32_t kMaxControlledBitrate = 12'000'000;

using BitrateClock = std::chrono::steady_clock;

// The smallest delay of the last five seconds (up to six: samples are kept as
// the minimum of each second, so the window needs no room per sample).
class DelayBaseline {
 public:
  static constexpr std::chrono::seconds kWindow{5};
  static constexpr std::chrono::seconds kSlot{1};

  // Adds a sample taken at `now`; slots that ended before the window go.
  void add(BitrateClock::time_point now, std::chrono::microseconds delay);
  // The smallest delay in the window; none before the first sample.
  std::optional<std::chrono::microseconds> value() const;

 private:
  struct Slot {
    BitrateClock::time_point start;
    std::chrono::microseconds min{0};
  };
  // The window's slots plus the one filling now.
  static constexpr std::size_t kSlots = kWindow / kSlot + 1;

  std::array<Slot, kSlots> slots_{};  // oldest first
  std::size_t count_ = 0;
};

struct BitrateController {
  std::uint32_t bitrate = 0;                      // bits per second
  std::uint32_t ceiling = kMaxControlledBitrate;  // the preset's rate once one was chosen
  DelayBaseline baseline;
};

// A controller starting at `bitrate` clamped to [500,000, 12,000,000].
BitrateController clamp_bitrate(std::uint32_t bitrate);

// A quality preset: the rate starts over at the preset's (clamped) rate and
// never rises above it. The baseline stays: the path is the same.
void apply_preset(BitrateController& controller, std::uint32_t preset_bitrate);

// Whether a round-trip time of `delay` counts as queueing delay against the
// baseline: above it by more than half the baseline and more than 10 ms. None
// does before the baseline has a sample. adapt_bitrate asks this of each
// sample once the sample is in the baseline; asked after it, with the same
// delay, it gives the answer the controller acted on.
bool is_delayed(const DelayBaseline& baseline, std::chrono::microseconds delay);

// Feeds one sample: the round-trip time at `now` (zero: none measured yet, so
// loss alone decides) and the loss fraction. Loss above 2 %, or a delay above
// the baseline by more than half the baseline and more than 10 ms, lowers the
// rate by 15 % (30 % when loss exceeds 10 %); otherwise it rises by 256,000.
// Returns the new bitrate, which is also stored.
std::uint32_t adapt_bitrate(BitrateController& controller, BitrateClock::time_point now,
                            std::chrono::microseconds delay, float loss);

// Decides when the controller's rate is handed to a running encoder. A preset
// (or a new encoder) takes its rate at once; an adapted rate waits until it
// has moved by 10 % or more from the rate the encoder has, and then goes at
// most once per `spacing`: the encoder's own rate control needs time to settle
// on a target, and a new one every frame would keep restarting it.
//
// THREADING: a plain value beside the controller. Callers pass the time.
class EncoderRateGate {
 public:
  static constexpr std::chrono::seconds kDefaultSpacing{1};

  // The encoder was made with `bitrate` at `now`.
  EncoderRateGate(std::uint32_t bitrate, BitrateClock::time_point now,
                  BitrateClock::duration spacing = kDefaultSpacing)
      : applied_(bitrate), changed_at_(now), spacing_(spacing) {}

  // The encoder was given `bitrate` at `now` without asking the gate.
  void applied(std::uint32_t bitrate, BitrateClock::time_point now) {
    applied_ = bitrate;
    changed_at_ = now;
  }

  // The controller adapted to `bitrate` at `now`: the rate to give the encoder
  // now, if it is due (and then taken as applied).
  std::optional<std::uint32_t> adapted(std::uint32_t bitrate, BitrateClock::time_point now);

  // The rate the encoder has.
  std::uint32_t rate() const { return applied_; }

 private:
  std::uint32_t applied_;
  BitrateClock::time_point changed_at_;
  BitrateClock::duration spacing_;
};

}  // namespace zelk::codec
