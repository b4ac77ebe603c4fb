// The one place that picks an encoder or decoder implementation by codec.
#include <fmt/format.h>

#include "h264.hpp"
#include "passthrough.hpp"
#include "zelk/base/log.hpp"

namespace zelk::codec {
namespace {
// Target name passed to log::warn; the written line carries it as " WARN zelk_codec: ", which the
// factory test searches for.
constexpr std::string_view kLogTarget = "zelk_codec";
}  // namespace

Result<std::unique_ptr<VideoEncoder>> new_encoder(Codec codec, std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t bitrate) {
  switch (codec) {
    // Unspecified gets the raw passthrough, whose constructor takes only the size, so the bitrate
    // goes unused.
    case Codec::Unspecified: return std::make_unique<RawPassthroughCodec>(width, height);
    case Codec::Vp9:
    case Codec::Av1:
      // Vp9 and Av1 degrade to passthrough instead of failing; for Vp9 at 3'000'000 the text reads
      // "real Vp9 encoder not built (target 3000000 bps)".
      log::warn(kLogTarget,
                fmt::format("zelk-codec: real {} encoder not built (target {} bps); falling back to RawPassthroughCodec",
                            codec, bitrate));
      return std::make_unique<RawPassthroughCodec>(width, height);
    case Codec::H264:
    // H264 and any value no case names fall through to the H.264 path below.
    default: break;
  }
  auto encoder = H264Encoder::create(width, height, bitrate);
  // A creation error, such as a zero dimension, is returned exactly as H264Encoder::create gave
  // it.
  if (!encoder) return std::unexpected(encoder.error());
  return std::unique_ptr<VideoEncoder>(std::move(*encoder));
}

// Mirrors new_encoder without a bitrate; width and height become the H.264 decoder's crop size.
Result<std::unique_ptr<VideoDecoder>> new_decoder(Codec codec, std::uint32_t width, std::uint32_t height) {
  switch (codec) {
    case Codec::Unspecified: return std::make_unique<RawPassthroughCodec>(width, height);
    case Codec::Vp9:
    case Codec::Av1:
      log::warn(kLogTarget, fmt::format("zelk-codec: real {} decoder not built; using passthrough", codec));
      return std::make_unique<RawPassthroughCodec>(width, height);
    case Codec::H264:
    default: break;
  }
  auto decoder = H264Decoder::create(width, height);
  if (!decoder) return std::unexpected(decoder.error());
  return std::unique_ptr<VideoDecoder>(std::move(*decoder));
}

}  // namespace zelk::codec
