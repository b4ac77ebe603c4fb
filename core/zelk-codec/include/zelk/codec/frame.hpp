#pragma once
// The records that travel between screen capture, the video encoder and the
// video decoder: a picture (`CapturedFrame`) with its pixel layout, the codec
// numbers of the wire, and one encoded payload (`EncodedFrame`).
//
// Threading: plain values; a frame is moved to its receiver, which owns its
// bytes from then on.

#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zelk::codec {

// Layout of each pixel of a CapturedFrame. Every producer in the system makes
// Bgra8; the viewer's pixel conversion reads any other tag as two-plane NV12
// (a full-resolution Y plane, then interleaved U,V pairs at half resolution).
enum class PixelFormat : std::uint8_t {
  Bgra8 = 0,  // blue, green, red, alpha; four bytes per pixel
  Nv12 = 1,
};

// One picture: `height` rows top to bottom, row r starting at byte r * stride.
// Capture sources and decoders make tightly packed Bgra8 frames
// (stride == width * 4, data.size() == stride * height).
struct CapturedFrame {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint32_t monitor = 0;  // index of the monitor shown; decoders set 0
  PixelFormat format = PixelFormat::Bgra8;
  // Desktop position of the top-left pixel, so that pointer input lands on the
  // monitor being watched. Stays inside the host; decoders leave it 0.
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
};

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
