#pragma once
// Conversions between 32-bit Bgra8 pixels (the screen, the viewer) and planar
// YUV 4:2:0 (what H.264 codes), with BT.601 limited-range coefficients in
// 8-bit integer fixed point. Both run once per video frame, so they are tight
// loops, vectorised by hand with AVX-512 or AVX2 where the CPU has them.
//
// Threading: free functions without shared state; a YuvBuffer belongs to one
// encoder.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelk/capture/captured_frame.hpp"

namespace zelk::codec {

// A picture side rounded up to an even number, as 4:2:0 chroma needs.
constexpr std::uint64_t even_up(std::uint64_t n) { return (n + 1) & ~std::uint64_t{1}; }

// The encoder's staging picture: three planes of the size rounded up to even
// numbers. Made once per encoder and overwritten by every frame.
struct YuvBuffer {
  std::uint64_t width = 0;   // (w + 1) & ~1
  std::uint64_t height = 0;  // (h + 1) & ~1
  std::vector<std::uint8_t> y;  // width x height, row length width
  std::vector<std::uint8_t> u;  // width/2 x height/2, row length width/2
  std::vector<std::uint8_t> v;
};

// A buffer for a w x h picture; chroma starts grey (128).
YuvBuffer new_yuv_buffer(std::uint32_t w, std::uint32_t h);

// Converts a w x h Bgra8 picture with `stride` bytes per row into `out`;
// with `rows`, only the pairs of rows that hold them (the rest of `out` keeps
// an earlier picture). Odd sizes repeat the last column and row into the
// even-rounded planes. False (and `out` untouched) when the geometry does not
// fit: w or h 0, a stride below w * 4, a buffer made for another even-rounded
// size, or fewer bytes than the last row needs.
bool bgra_to_i420(YuvBuffer& out, std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h,
                  std::uint32_t stride, capture::RowSpan rows = capture::kAllRows);

// Planes of a decoded W x H picture as the decoder hands them out.
struct I420View {
  std::span<const std::uint8_t> y, u, v;
  std::uint32_t y_stride = 0, u_stride = 0, v_stride = 0;
  std::uint32_t width = 0, height = 0;
};

struct BgraPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;  // tightly packed rows of width * 4 bytes
};

// Converts the top-left min(W, wanted_width) x min(H, wanted_height) pixels
// to Bgra8 (alpha 255). Nothing when the planes are too short or their strides
// too small for the picture's full size, or the output would be empty.
// `storage` lends its memory to the picture (its bytes are not read): a
// caller converting picture after picture hands back the previous one's, so
// that each does not start on fresh pages.
std::optional<BgraPicture> i420_to_bgra(const I420View& picture, std::uint32_t wanted_width,
                                        std::uint32_t wanted_height, std::vector<std::uint8_t> storage = {});

}  // namespace zelk::codec
