#include "viewer/video_pixels.hpp"

#include <algorithm>
#include <cstdint>

namespace zelk::core {
namespace {

std::uint8_t channel(float v) {
  // Clamped, then truncated toward zero.
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// Sizes are compared by division: a product of a hostile width and height can
// pass 64 bits. Once the rows fit the buffer, every offset below does too.

std::optional<DecodedFrame> from_bgra(const capture::CapturedFrame& p) {
  const std::uint64_t w = p.width, h = p.height;
  const std::uint64_t row = w * 4;
  const std::uint64_t pitch = std::max<std::uint64_t>(p.stride, row);
  // row + pitch * (h - 1) bytes: the last row needs no padding.
  if (p.data.size() < row || (h - 1) > (p.data.size() - row) / pitch) return std::nullopt;

  DecodedFrame out;
  out.width = p.width;
  out.height = p.height;
  out.rgba.resize(row * h);
  for (std::uint64_t i = 0; i < h; ++i) {
    const std::uint8_t* src = p.data.data() + i * pitch;
    std::uint8_t* dst = out.rgba.data() + i * row;
    for (std::uint64_t j = 0; j < row; j += 4) {
      dst[j] = src[j + 2];
      dst[j + 1] = src[j + 1];
      dst[j + 2] = src[j];
      dst[j + 3] = src[j + 3];
    }
  }
  return out;
}

std::optional<DecodedFrame> from_nv12(const capture::CapturedFrame& p) {
  const std::uint64_t w = p.width, h = p.height;
  const std::uint64_t pitch = std::max<std::uint64_t>(p.stride, w);
  const std::uint64_t chroma_rows = (h + 1) / 2;
  if (h + chroma_rows > p.data.size() / pitch) return std::nullopt;
  // The V byte of the last pixel (an odd width with a tight pitch leaves it
  // one byte past the row).
  const std::uint64_t last_v = h * pitch + (chroma_rows - 1) * pitch + ((w - 1) & ~std::uint64_t{1}) + 1;
  if (last_v >= p.data.size()) return std::nullopt;

  DecodedFrame out;
  out.width = p.width;
  out.height = p.height;
  out.rgba.resize(w * h * 4);
  const std::uint8_t* y_plane = p.data.data();
  const std::uint8_t* uv_plane = p.data.data() + h * pitch;
  std::uint8_t* dst = out.rgba.data();
  for (std::uint64_t i = 0; i < h; ++i) {
    const std::uint8_t* y_row = y_plane + i * pitch;
    const std::uint8_t* uv_row = uv_plane + (i / 2) * pitch;
    for (std::uint64_t j = 0; j < w; ++j) {
      const float y = static_cast<float>(y_row[j]);
      const float u = static_cast<float>(uv_row[j & ~std::uint64_t{1}]) - 128.0f;
      const float v = static_cast<float>(uv_row[(j & ~std::uint64_t{1}) + 1]) - 128.0f;
      const float c = (y - 16.0f) * 1.164f;
      const float r = v * 1.596f + c;
      const float g = (u * -0.392f + c) + v * -0.813f;
      const float b = u * 2.017f + c;
      dst[0] = channel(r);
      dst[1] = channel(g);
      dst[2] = channel(b);
      dst[3] = 255;
      dst += 4;
    }
  }
  return out;
}

}  // namespace

std::optional<DecodedFrame> nv12_to_pixels(const capture::CapturedFrame& picture) {
  if (picture.width == 0 || picture.height == 0) return std::nullopt;
  if (picture.format == capture::PixelFormat::Bgra8) return from_bgra(picture);
  return from_nv12(picture);
}

}  // namespace zelk::core
