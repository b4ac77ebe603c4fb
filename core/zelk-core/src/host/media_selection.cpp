/*
 * Chooses a hosted session's capture source, video codec, encoder and input sink from environment
 * switches, with fallbacks for components that cannot be made. media_from_env bundles these
 * choices into a MediaFactory whose functions consult the captured environment each time they are
 * called.
 */
#include "host/media_selection.hpp"

#include <string_view>

#include "zelk/base/log.hpp"
#include "engine_switches.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::host";

}  // namespace

codec::Codec video_codec_choice(const EnvLookup& env) {
  using codec::Codec;
  // The three passthrough names are checked first and all map to Unspecified; for example, "RAW"
  // gives Unspecified. Any value other than these or vp9 and av1, including an unset variable,
  // gives H264.
  for (std::string_view raw : {"none", "passthrough", "raw"}) {
    if (switch_is(env, "ZELK_VIDEO_CODEC", raw)) return Codec::Unspecified;
  }
  if (switch_is(env, "ZELK_VIDEO_CODEC", "vp9")) return Codec::Vp9;
  if (switch_is(env, "ZELK_VIDEO_CODEC", "av1")) return Codec::Av1;
  return Codec::H264;
}

std::unique_ptr<capture::CaptureSource> make_capture_source(const EnvLookup& env,
                                                            const PlatformCaptureFactory& platform) {
  if (switch_is(env, "ZELK_CAPTURE_SOURCE", "mock")) {
    log::info(kLog, "ZELK_CAPTURE_SOURCE=mock: using synthetic capture source");
    return capture::new_mock_source();
  }
  auto source = platform();
  // A failed platform source is logged with its error message and replaced by the synthetic
  // source, so this never returns without a source.
  if (source) return std::move(*source);
  log::warn(kLog, "platform capture unavailable; using mock source", {log::kv("error", source.error().message())});
  return capture::new_mock_source();
}

zelk::Result<std::unique_ptr<codec::VideoEncoder>> make_encoder(codec::Codec codec, std::uint32_t width,
                                                                std::uint32_t height, std::uint32_t bitrate,
                                                                const EncoderFactory& make) {
  auto encoder = make(codec, width, height, bitrate);
  // A failure for Unspecified is returned as it is, so the passthrough fallback is tried at most
  // once. For example, a failing H264 leads to one more call with Unspecified, and that result is
  // returned whatever it is.
  if (encoder || codec == codec::Codec::Unspecified) return encoder;
  log::warn(kLog, "encoder unavailable; using passthrough",
            {log::kv("error", encoder.error().message()), log::kv("codec", codec)});
  return make(codec::Codec::Unspecified, width, height, bitrate);
}

zelk::Result<std::unique_ptr<input::InputSink>> make_input_sink(const EnvLookup& env,
                                                                const InputSinkFactory& platform) {
  if (switch_is(env, "ZELK_INPUT_SINK", "noop")) {
    log::info(kLog, "ZELK_INPUT_SINK=noop: remote input is decoded but not injected");
    return input::new_noop_sink();
  }
  return platform();
}

MediaFactory media_from_env(EnvLookup env) {
  // Each lambda captures env by value, so the factory outlives the caller's lookup. The encoder
  // lambda reads no switch, and rate_observer is left empty.
  return MediaFactory{
      .capture_source = [env] { return make_capture_source(env); },
      .codec_choice = [env] { return video_codec_choice(env); },
      .encoder = [](codec::Codec codec, std::uint32_t w, std::uint32_t h,
                    std::uint32_t bitrate) { return make_encoder(codec, w, h, bitrate); },
      .input_sink = [env] { return make_input_sink(env); },
      .rate_observer = {},
  };
}

}  // namespace zelk::core
