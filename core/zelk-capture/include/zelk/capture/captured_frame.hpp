#pragma once
// One picture as screen capture makes it (and as a decoder gives it back):
// its pixels and their layout, and where on the desktop it sits.
//
// Threading: a plain value; a frame is moved to its receiver, which owns its
// bytes from then on.

#include <cstdint>
#include <vector>

namespace zelk::capture {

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

}  // namespace zelk::capture
