#pragma once
// One picture as screen capture makes it (and as a decoder gives it back):
// its pixels and their layout, and where on the desktop it sits.
//
// Threading: a plain value; a frame is moved to its receiver, which owns its
// bytes from then on.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace zelk::capture {

// Layout of each pixel of a CapturedFrame. Every producer in the system makes
// Bgra8; the viewer's pixel conversion reads any other tag as two-plane NV12
// (a full-resolution Y plane, then interleaved U,V pairs at half resolution).
enum class PixelFormat : std::uint8_t {
  Bgra8 = 0,  // blue, green, red, alpha; four bytes per pixel
  Nv12 = 1,
};

// Rows [top, bottom) of a picture; empty when bottom <= top.
struct RowSpan {
  std::uint32_t top = 0;
  std::uint32_t bottom = std::numeric_limits<std::uint32_t>::max();

  bool empty() const { return bottom <= top; }
  // The span clipped to a picture of `height` rows.
  RowSpan within(std::uint32_t height) const { return {std::min(top, height), std::min(bottom, height)}; }
  friend bool operator==(const RowSpan&, const RowSpan&) = default;
};

inline constexpr RowSpan kAllRows{};
inline constexpr RowSpan kNoRows{0, 0};

// The smallest span holding both.
inline RowSpan unite(RowSpan a, RowSpan b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.top, b.top), std::max(a.bottom, b.bottom)};
}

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
  // The rows that may differ from an earlier picture of the same monitor: for
  // a capture source's picture, from the one it gave before; for an encoder,
  // from the one it encoded last (the host widens the source's span to all
  // rows changed since the picture it sent last). All rows unless the maker
  // knows better; none for a picture without pixels (see
  // CaptureSource::capture_changes).
  RowSpan changed = kAllRows;
};

}  // namespace zelk::capture
