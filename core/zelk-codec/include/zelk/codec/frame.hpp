#pragma once
// The codec's own records: the codec numbers of the wire and one encoded
// payload (`EncodedFrame`). Pictures (`capture::CapturedFrame`) belong to capture.
//
// Threading: plain values; a frame is moved to its receiver, which owns its
// bytes from then on.

#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zelk::codec {

// Video codec numbers, shared with the codec field of the VideoFrame message.
enum class Codec : std::int32_t {
  Unspecified = 0,  // no compression: the passthrough codec
  H264 = 1,
  Vp9 = 2,
  Av1 = 3,
};

// The variant name ("Unspecified", "H264", "Vp9", "Av1"), as logs show it.
constexpr std::string_view codec_name(Codec codec) {
  switch (codec) {
    case Codec::Unspecified: return "Unspecified";
    case Codec::H264: return "H264";
    case Codec::Vp9: return "Vp9";
    case Codec::Av1: return "Av1";
  }
  return "Unknown";
}

// The result of one encode: the VideoFrame payload and whether it decodes
// without earlier payloads.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

}  // namespace zelk::codec

template <>
struct fmt::formatter<zelk::codec::Codec> : fmt::formatter<std::string_view> {
  auto format(zelk::codec::Codec codec, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zelk::codec::codec_name(codec), ctx);
  }
};
