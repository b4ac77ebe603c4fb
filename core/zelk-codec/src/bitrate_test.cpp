/*
 * Checks the bitrate controller sample by sample, the preset rules, the delay baseline's window,
 * whole simulated network paths under each preset, and the gate that passes rates to the encoder.
 * Each controller starts from clamp_bitrate, and times are offsets from a fixed start, since only
 * differences between them matter.
 */
#include "zelk/codec/bitrate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace zelk::codec {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

const BitrateClock::time_point kStart{};

TEST(BitrateController, StartsClampedUnderTheFullCeiling) {
  // One rate below the floor, one above the maximum and one inside: the ceiling is the maximum in
  // every case.
  for (const auto& [asked, got] : {std::pair{100'000u, 500'000u}, {20'000'000u, 12'000'000u}, {4'000'000u, 4'000'000u}}) {
    const BitrateController c = clamp_bitrate(asked);
    EXPECT_EQ(c.bitrate, got) << asked;
    EXPECT_EQ(c.ceiling, 12'000'000u) << asked;
    EXPECT_FALSE(c.baseline.value()) << asked;
  }
}

TEST(BitrateController, AdaptsToDelayAndLoss) {
  struct Case {
    const char* what;
    std::uint32_t bitrate;
    std::optional<microseconds> baseline;  // a sample a frame earlier
    microseconds delay;
    float loss;
    std::uint32_t after;
    std::optional<microseconds> baseline_after;
  };
  const float nan = std::nanf("");
  // Cuts multiply the rate, e.g. 4'512'000 * 0.85 = 3'835'200, 4'000'000 * 0.7 = 2'800'000, and
  // 600'000 * 0.7 = 420'000 which the floor lifts to 500'000; raises add 256'000.
  const Case cases[] = {
      {"the first delay becomes the baseline", 4'000'000, {}, 20ms, 0.0f, 4'256'000, 20ms},
      {"1.5x baseline is not high", 4'256'000, 20ms, 30ms, 0.0f, 4'512'000, 20ms},
      {"above 1.5x baseline lowers by 15%", 4'512'000, 20ms, 31ms, 0.0f, 3'835'200, 20ms},
      {"a fraction of a millisecond above counts", 4'512'000, 20ms, 30'001us, 0.0f, 3'835'200, 20ms},
      {"a lower delay lowers the baseline", 4'000'000, 20ms, 10ms, 0.0f, 4'256'000, 10ms},
      {"a LAN's 1 to 2 ms is jitter", 4'000'000, 1ms, 2ms, 0.0f, 4'256'000, 1ms},
      {"up to 10 ms above a small baseline is jitter", 4'000'000, 400us, 10'400us, 0.0f, 4'256'000, 400us},
      {"more than 10 ms above it is a queue", 4'000'000, 400us, 10'401us, 0.0f, 3'400'000, 400us},
      {"5% loss lowers by 15%", 4'000'000, 20ms, 20ms, 0.05f, 3'400'000, 20ms},
      {"20% loss lowers by 30%", 4'000'000, 20ms, 20ms, 0.2f, 2'800'000, 20ms},
      {"exactly 2% loss still raises", 4'000'000, 20ms, 20ms, 0.02f, 4'256'000, 20ms},
      {"exactly 10% loss is the mild cut", 4'000'000, 20ms, 20ms, 0.1f, 3'400'000, 20ms},
      {"cuts stop at the floor", 600'000, 20ms, 20ms, 0.5f, 500'000, 20ms},
      {"raises stop at the ceiling", 11'900'000, 20ms, 20ms, 0.0f, 12'000'000, 20ms},
      {"and stay there", 12'000'000, 20ms, 20ms, 0.0f, 12'000'000, 20ms},
      {"negative loss is none", 4'000'000, 20ms, 20ms, -1.0f, 4'256'000, 20ms},
      {"loss above 1 is total", 4'000'000, 20ms, 20ms, 7.0f, 2'800'000, 20ms},
      {"NaN loss is none", 4'000'000, 20ms, 20ms, nan, 4'256'000, 20ms},
      {"no delay yet: loss decides", 4'000'000, {}, 0us, 0.05f, 3'400'000, {}},
      {"no delay yet and no loss raises", 4'000'000, {}, 0us, 0.0f, 4'256'000, {}},
      {"a missing delay leaves the baseline", 4'000'000, 20ms, 0us, 0.0f, 4'256'000, 20ms},
  };
  for (const auto& c : cases) {
    BitrateController ctl = clamp_bitrate(c.bitrate);
    // The earlier sample also raises the rate, so the next line puts the case's rate back before
    // the step under test.
    if (c.baseline) adapt_bitrate(ctl, kStart, *c.baseline, 0.0f);
    ctl.bitrate = c.bitrate;
    EXPECT_EQ(adapt_bitrate(ctl, kStart + 33ms, c.delay, c.loss), c.after) << c.what;
    EXPECT_EQ(ctl.bitrate, c.after) << c.what;
    EXPECT_EQ(ctl.baseline.value(), c.baseline_after) << c.what;
    // Asked after the sample, the delay check gives the controller's verdict:
    // without loss to cut for, a cut was made for delay alone.
    if (!(c.loss > 0.02f)) {
      EXPECT_EQ(is_delayed(ctl.baseline, c.delay), c.after < c.bitrate) << c.what;
    }
  }
}

TEST(BitrateController, APresetIsTheNewStartAndTheCeiling) {
  BitrateController c = clamp_bitrate(12'000'000);
  // Leaves a 20 ms baseline that apply_preset keeps.
  adapt_bitrate(c, kStart, 20ms, 0.0f);
  apply_preset(c, 1'500'000);
  EXPECT_EQ(c.bitrate, 1'500'000u);
  EXPECT_EQ(adapt_bitrate(c, kStart + 33ms, 20ms, 0.0f), 1'500'000u) << "no rise above the preset";
  // The path is still the one measured before the preset.
  EXPECT_EQ(adapt_bitrate(c, kStart + 66ms, 40ms, 0.0f), 1'275'000u);
  apply_preset(c, 10'000'000);
  // A higher preset jumps straight to its rate, which is also its ceiling.
  EXPECT_EQ(adapt_bitrate(c, kStart + 99ms, 20ms, 0.0f), 10'000'000u);
  // Presets outside the controlled range are clamped into it.
  apply_preset(c, 100'000);
  EXPECT_EQ(c.ceiling, 500'000u);
  // Half the packets lost would give 350'000; the floor, here also the ceiling, holds it at
  // 500'000.
  EXPECT_EQ(adapt_bitrate(c, kStart + 132ms, 20ms, 0.5f), 500'000u);
  apply_preset(c, 50'000'000);
  EXPECT_EQ(c.ceiling, 12'000'000u);
}

TEST(DelayBaseline, KeepsTheSmallestDelayOfTheLastSeconds) {
  DelayBaseline b;
  EXPECT_FALSE(b.value());
  b.add(kStart, 10ms);
  // Fifty samples of 30 ms, one every 100 ms, all larger than the first.
  for (auto t = 100ms; t <= 5s; t += 100ms) b.add(kStart + t, 30ms);
  EXPECT_EQ(b.value(), 10ms) << "five seconds on";
  // Another second of 30 ms samples pushes the slot that held 10 ms out of the window.
  for (auto t = 5100ms; t <= 6100ms; t += 100ms) b.add(kStart + t, 30ms);
  EXPECT_EQ(b.value(), 30ms) << "the old minimum has left the window";
  b.add(kStart + 6200ms, 25ms);
  EXPECT_EQ(b.value(), 25ms);
  // A clock that jumps far ahead leaves only the new sample.
  b.add(kStart + 1h, 90ms);
  EXPECT_EQ(b.value(), 90ms);
}

// The controller over simulated paths, one sample per frame at 30 frames a
// second, for each preset: it keeps within the preset's rate, still cuts when
// the path demands it, and is back at the preset's rate once the path is.
struct PathSample {
  // Fed to the controller as its delay sample.
  microseconds rtt;
  float loss = 0.0f;
};
using Path = std::function<PathSample(BitrateClock::duration since_start, std::size_t frame)>;

struct Trace {
  const char* name;
  Path path;
  bool must_cut;  // the path gives reason to lower the rate at some point
};

struct Preset {
  const char* name;
  std::optional<std::uint32_t> rate;  // none: the session's default start
};

// About 30 frames a second for 16 s, which gives 485 samples.
constexpr auto kFrame = 33ms;
constexpr auto kRun = 16s;

std::vector<std::uint32_t> simulate(const Trace& trace, const Preset& preset) {
  // The session's default start, which a preset then replaces, rate and ceiling alike.
  BitrateController c = clamp_bitrate(4'000'000);
  if (preset.rate) apply_preset(c, *preset.rate);
  std::vector<std::uint32_t> rates;
  std::size_t frame = 0;
  for (auto t = BitrateClock::duration::zero(); t < kRun; t += kFrame, ++frame) {
    const PathSample s = trace.path(t, frame);
    rates.push_back(adapt_bitrate(c, kStart + t, s.rtt, s.loss));
  }
  return rates;
}

TEST(BitrateController, FollowsSimulatedPathsWithinEachPreset) {
  const Trace traces[] = {
      // Whole milliseconds made these 1 and 2 ms, and every 2 a cut.
      {"steady LAN measured at 1.4 and 1.6 ms", [](auto, std::size_t f) { return PathSample{f % 2 ? 1400us : 1600us}; },
       false},
      {"LAN wobbling between 1 and 2 ms", [](auto, std::size_t f) { return PathSample{f / 3 % 2 ? 1ms : 2ms}; }, false},
      {"steady relay at 150 ms", [](auto, std::size_t) { return PathSample{150ms}; }, false},
      {"RTT steps from 20 to 80 ms and stays there",
       [](auto t, std::size_t) { return PathSample{t < 2s ? 20ms : 80ms}; }, true},
      {"300 ms spike for half a second", [](auto t, std::size_t) { return PathSample{t >= 3s && t < 3500ms ? 300ms : 30ms}; },
       true},
      {"loss bursts of 20% and 5%",
       [](auto t, std::size_t) {
         const float loss = t >= 2s && t < 3s ? 0.2f : t >= 6s && t < 6500ms ? 0.05f : 0.0f;
         return PathSample{25ms, loss};
       },
       true},
      {"loss with a spike and a settled rise on a LAN",
       [](auto t, std::size_t f) {
         // Under 1.2 ms for two seconds, a 40 ms spike, then 12 ms: that is above the early
         // baseline plus 10 ms, so it cuts until the window forgets the sub-millisecond samples
         // and 12 ms becomes the baseline.
         const microseconds rtt = t < 2s ? 800us + microseconds(f % 5 * 100) : t < 2200ms ? 40ms : 12ms;
         return PathSample{rtt, t >= 4s && t < 4300ms ? 0.3f : 0.0f};
       },
       true},
  };
  const Preset presets[] = {
      {"no preset", std::nullopt}, {"speed", 1'500'000}, {"balanced", 4'000'000}, {"quality", 10'000'000}};
  for (const auto& trace : traces) {
    for (const auto& preset : presets) {
      SCOPED_TRACE(std::string(trace.name) + ", " + preset.name);
      // Without a preset the ceiling is the controlled maximum.
      const std::uint32_t ceiling = preset.rate.value_or(kMaxControlledBitrate);
      const std::vector<std::uint32_t> rates = simulate(trace, preset);
      const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
      EXPECT_LE(*high, ceiling) << "frame " << high - rates.begin();
      EXPECT_GE(*low, kMinControlledBitrate);
      // The path is calm by the end of each trace, so the last sample must be back at the ceiling.
      EXPECT_EQ(rates.back(), ceiling) << "not back at the preset's rate";
      if (trace.must_cut) {
        EXPECT_LT(*low, ceiling) << "never cut";
      } else {
        // A path that gives no reason to cut must never go below the rate it started at.
        EXPECT_GE(*low, preset.rate.value_or(4'000'000)) << "cut at frame " << low - rates.begin();
      }
    }
  }
}

TEST(EncoderRateGate, PassesMovesOfTenPercentAtMostOncePerSpacing) {
  struct Case {
    const char* what;
    std::uint32_t bitrate;
    BitrateClock::duration since_change;
    std::optional<std::uint32_t> passed;
  };
  const Case cases[] = {
      {"9.9 % down is too small", 3'604'000, 5s, std::nullopt},
      {"10 % down goes", 3'600'000, 5s, 3'600'000},
      {"9.9 % up is too small", 4'396'000, 5s, std::nullopt},
      {"10 % up goes", 4'400'000, 5s, 4'400'000},
      {"a large move waits out the second", 2'000'000, 999ms, std::nullopt},
      {"and goes once it is over", 2'000'000, 1s, 2'000'000},
      {"the same rate is nothing to send", 4'000'000, 5s, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from a gate applied at 4'000'000 at the start time, so a 10 % move is
    // 400'000.
    EncoderRateGate gate(4'000'000, kStart);
    EXPECT_EQ(gate.adapted(c.bitrate, kStart + c.since_change), c.passed) << c.what;
    EXPECT_EQ(gate.rate(), c.passed.value_or(4'000'000u)) << c.what;
  }
}

TEST(EncoderRateGate, AControllerClimbingEveryFrameReachesTheEncoderOnceASecond) {
  // A clean path: the controller rises 256 kbit/s a frame from 1 Mbit/s.
  BitrateController c = clamp_bitrate(1'000'000);
  EncoderRateGate gate(c.bitrate, kStart);
  std::vector<std::pair<BitrateClock::duration, std::uint32_t>> given;
  // Ninety frames at 33 ms each, the last at 2970 ms.
  for (int frame = 1; frame <= 90; ++frame) {
    const auto now = kStart + frame * 33ms;
    adapt_bitrate(c, now, 1ms, 0.0f);
    if (auto rate = gate.adapted(c.bitrate, now)) given.emplace_back(now - kStart, *rate);
  }
  ASSERT_EQ(given.size(), 2u);
  // Frame 30 at 990 ms is still inside the first second; frame 31 at 1023 ms passes with 1'000'000
  // + 31 * 256'000 = 8'936'000.
  EXPECT_EQ(given[0].first, 31 * 33ms);  // the first frame a second after the encoder was made
  // The next passing frame must be at 2023 ms or later: frame 61 at 2013 ms is too early and frame
  // 62 at 2046 ms passes. Its climb reaches 16'872'000, which the ceiling holds at 12'000'000.
  EXPECT_EQ(given[1].first, 62 * 33ms);
  // No third rate can pass: the rate stays at the ceiling, so there is no move to send.
  for (const auto& [at, rate] : given) EXPECT_EQ(rate, std::min(12'000'000u, 1'000'000u + 256'000u * static_cast<std::uint32_t>(at / 33ms)));

  // A preset given meanwhile restarts the second.
  gate.applied(1'500'000, kStart + 3s);
  // Only 500 ms after the preset, so the 1'000'000 drop waits.
  EXPECT_EQ(gate.adapted(500'000, kStart + 3s + 500ms), std::nullopt);
  EXPECT_EQ(gate.adapted(500'000, kStart + 4s), 500'000u);
}

}  // namespace
}  // namespace zelk::codec
