#pragma once
// How a hosted session gets its screen capture, video encoder and input sink.
//
// Three switches replace the real components for diagnosis and testing, read
// from the environment at each use (whole words, ASCII case ignored, no
// trimming):
//   ZELK_CAPTURE_SOURCE=mock   the synthetic capture source
//   ZELK_VIDEO_CODEC=none|raw|passthrough  uncompressed frames; vp9, av1
//                              name those codecs; anything else H.264
//   ZELK_INPUT_SINK=noop       input is decoded and logged, never injected
// The platform capture source falls back to the synthetic one when it cannot
// start; an encoder that cannot be made falls back to passthrough once.
//
// MediaFactory bundles the three choices for one hosting run, so that tests
// (and the agent) can hand a hosted session sources and sinks of their own.
//
// THREADING: the functions are safe from any thread; what they make belongs
// to the session task that asked for it.

#include <cstdint>
#include <functional>
#include <memory>

#include "zelk/base/error.hpp"
#include "zelk/capture/capture_source.hpp"
#include "zelk/codec/frame.hpp"
#include "zelk/codec/video_encoder.hpp"
#include "trust/data_dir.hpp"
#include "zelk/core/host_options.hpp"
#include "zelk/input/input_sink.hpp"

namespace zelk::core {

// The codec ZELK_VIDEO_CODEC asks for (H264 when unset or unknown).
codec::Codec video_codec_choice(const EnvLookup& env = process_env);

// The synthetic source with ZELK_CAPTURE_SOURCE=mock; otherwise the platform
// source, or the synthetic one after a warning when that cannot start.
std::unique_ptr<capture::CaptureSource> make_capture_source(
    const EnvLookup& env = process_env,
    const PlatformCaptureFactory& platform = [] { return capture::new_platform_source(); });

// `make` for `codec`; when that fails for a codec other than passthrough, a
// warning and the passthrough encoder of the same size. A failing passthrough
// encoder is returned as the error.
zelk::Result<std::unique_ptr<codec::VideoEncoder>> make_encoder(codec::Codec codec, std::uint32_t width,
                                                                std::uint32_t height, std::uint32_t bitrate,
                                                                const EncoderFactory& make = codec::new_encoder);

// The no-op sink with ZELK_INPUT_SINK=noop, otherwise the platform sink.
zelk::Result<std::unique_ptr<input::InputSink>> make_input_sink(
    const EnvLookup& env = process_env,
    const InputSinkFactory& platform = [] { return zelk::Result<std::unique_ptr<input::InputSink>>(input::new_input_sink()); });

// The choices the switches in `env` make, read when each component is made.
MediaFactory media_from_env(EnvLookup env);

}  // namespace zelk::core
