// The switches that pick a hosted session's capture source, codec and input
// sink, with their fallbacks.

#include "host/media_selection.hpp"

#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "zelk/capture/testing/run.hpp"
#include "zelk/codec/codec_error.hpp"

namespace zelk::core {
namespace {

using codec::Codec;
using testing::env_of;

TEST(MediaSelection, VideoCodecSwitchIsAWholeWordInAnyCase) {
  // Case is ignored ("RAW", "AV1", "PassThrough"), but spaces are not trimmed. So " none" and "av1
  // " fall to H264, as do an unset variable, an empty value and unknown names such as "H.264".
  const std::vector<std::pair<std::optional<std::string>, Codec>> cases{
      {std::nullopt, Codec::H264},  {"", Codec::H264},         {"h264", Codec::H264},
      {"H.264", Codec::H264},       {"none", Codec::Unspecified}, {"RAW", Codec::Unspecified},
      {"PassThrough", Codec::Unspecified}, {" none", Codec::H264}, {"vp9", Codec::Vp9},
      {"AV1", Codec::Av1},          {"av1 ", Codec::H264},
  };
  for (const auto& [value, expected] : cases) {
    // The nullopt row is traced as "<unset>"; for it the variable is left out of the map entirely.
    SCOPED_TRACE(value.value_or("<unset>"));
    std::map<std::string, std::string> vars;
    if (value) vars["ZELK_VIDEO_CODEC"] = *value;
    EXPECT_EQ(video_codec_choice(env_of(vars)), expected);
  }
}

TEST(MediaSelection, CaptureFallsBackToTheSyntheticSourceWhenThePlatformCannotStart) {
  int platform_calls = 0;
  // A platform factory that always fails and counts its calls, so the test can tell whether the
  // platform was tried.
  auto unavailable = [&]() -> zelk::Result<std::unique_ptr<capture::CaptureSource>> {
    ++platform_calls;
    return zelk::fail(capture::CaptureError::unavailable("no display"));
  };
  auto monitors_of = [](capture::CaptureSource& s) {
    auto list = capture::testing::run(s.monitors());
    return list ? list->size() : 0;
  };

  // Asked for by name: the platform is not even tried.
  auto mock = make_capture_source(env_of({{"ZELK_CAPTURE_SOURCE", "Mock"}}), unavailable);
  EXPECT_EQ(platform_calls, 0);
  // The test expects two monitors from the synthetic source; seeing the same count from the
  // fallback below shows that source is the synthetic one.
  EXPECT_EQ(monitors_of(*mock), 2u);

  // With no switch set, the platform is tried exactly once before the fallback.
  auto fallback = make_capture_source(env_of({}), unavailable);
  EXPECT_EQ(platform_calls, 1);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(monitors_of(*fallback), 2u);
  // Capturing monitor 1 from the fallback source yields a frame tagged with monitor 1.
  auto frame = capture::testing::run(fallback->capture(1));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->monitor, 1u);
}

TEST(MediaSelection, AnEncoderThatCannotBeMadeFallsBackToPassthroughOnce) {
  std::vector<Codec> asked;
  // Builds an encoder factory that records every codec asked for. It fails for every codec except
  // Unspecified, and for Unspecified too when passthrough_fails is set.
  auto factory = [&](bool passthrough_fails) {
    return [&asked, passthrough_fails](Codec c, std::uint32_t w, std::uint32_t h,
                                       std::uint32_t bitrate) -> zelk::Result<std::unique_ptr<codec::VideoEncoder>> {
      asked.push_back(c);
      if (c != Codec::Unspecified || passthrough_fails) return zelk::fail(codec::CodecError::unsupported(c));
      return codec::new_encoder(c, w, h, bitrate);
    };
  };

  // H264 fails, so make_encoder asks again for Unspecified and gets the passthrough encoder;
  // `asked` then reads H264, Unspecified.
  auto made = make_encoder(Codec::H264, 64, 32, 1'000'000, factory(false));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ((*made)->codec(), Codec::Unspecified);
  EXPECT_EQ(asked, (std::vector<Codec>{Codec::H264, Codec::Unspecified}));

  asked.clear();
  // Asking for passthrough directly when it fails gives one call and an error, with no second try.
  EXPECT_FALSE(make_encoder(Codec::Unspecified, 64, 32, 1'000'000, factory(true)).has_value());
  EXPECT_EQ(asked, (std::vector<Codec>{Codec::Unspecified}));
}

TEST(MediaSelection, TheNoopSwitchKeepsInputAwayFromThePlatform) {
  int platform_calls = 0;
  auto platform = [&]() -> zelk::Result<std::unique_ptr<input::InputSink>> {
    ++platform_calls;
    // The counting platform factory also returns a no-op sink, so only platform_calls shows which
    // path ran.
    return input::new_noop_sink();
  };
  // "NOOP" matches regardless of case, so the platform is not called, and the sink still accepts
  // an injected key event.
  auto noop = make_input_sink(env_of({{"ZELK_INPUT_SINK", "NOOP"}}), platform);
  ASSERT_TRUE(noop.has_value());
  EXPECT_EQ(platform_calls, 0);
  net::InputEvent key{net::KeyEvent{4, true, 0}};
  EXPECT_TRUE((*noop)->inject(key, input::ScreenArea{0, 0, 10, 10}).has_value());

  // "noop2" is not a whole-word match, so the platform factory is called once.
  EXPECT_TRUE(make_input_sink(env_of({{"ZELK_INPUT_SINK", "noop2"}}), platform).has_value());
  EXPECT_EQ(platform_calls, 1);
}

}  // namespace
}  // namespace zelk::core
