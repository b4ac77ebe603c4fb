/*
 * Builds a packed Bgra8 CapturedFrame from a monitor's 32-bit server pixels, reusing the caller's
 * storage and forcing each pixel's top byte to 0xff.
 */
#include "x11_monitor_grab.hpp"

#include <cstring>

namespace zelk::capture::x11 {

CapturedFrame to_frame(const std::uint8_t* src, const Monitor& m, std::vector<std::uint8_t> storage) {
  CapturedFrame f;
  f.data = std::move(storage);
  f.width = m.width;
  f.height = m.height;
  f.stride = m.width * 4;
  f.monitor = m.index;
  f.format = capture::PixelFormat::Bgra8;
  f.origin_x = m.x;
  f.origin_y = m.y;
  if (src == nullptr) return f;  // the layout alone
  // Rows are packed, so one flat loop suffices: 800x600 gives 480,000 pixels, or 1,920,000 bytes.
  const std::size_t pixels = std::size_t{m.width} * m.height;
  f.data.resize(pixels * 4);
  std::uint8_t* dst = f.data.data();
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t px;
    std::memcpy(&px, src + i * 4, 4);
    px |= 0xff000000u;
    std::memcpy(dst + i * 4, &px, 4);
  }
  return f;
}

}  // namespace zelk::capture::x11
