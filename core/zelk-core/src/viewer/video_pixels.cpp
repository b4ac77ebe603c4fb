#include "viewer/video_pixels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "zelk/core/pixel_buffer_pool.hpp"

namespace zelk::core {
namespace {

std::uint8_t channel(float v) {
  // Clamped, then truncated toward zero.
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// Sizes are compared by division: a product of a hostile width and height can
// pass 64 bits. Once the rows fit the buffer, every offset below does too.

// Rows of `pitch` bytes (the last one may stop after its pixels); red and
// blue exchanged a whole pixel at a time, which the compiler vectorises.
std::optional<DecodedFrame> from_bgra_rows(std::span<const std::uint8_t> data, std::uint32_t width,
                                           std::uint32_t height, std::uint64_t stride) {
  const std::uint64_t w = width, h = height;
  const std::uint64_t row = w * 4;
  const std::uint64_t pitch = std::max<std::uint64_t>(stride, row);
  // row + pitch * (h - 1) bytes: the last row needs no padding.
  if (data.size() < row || (h - 1) > (data.size() - row) / pitch) return std::nullopt;

  DecodedFrame out;
  out.width = width;
  out.height = height;
  out.rgba = PixelBufferPool::shared().take(row * h);
  for (std::uint64_t i = 0; i < h; ++i) {
    const std::uint8_t* src = data.data() + i * pitch;
    std::uint8_t* dst = out.rgba.data() + i * row;
    for (std::uint64_t j = 0; j < w; ++j) {
      std::uint32_t px;
      std::memcpy(&px, src + j * 4, 4);
      px = (px & 0xff00ff00u) | ((px >> 16) & 0xffu) | ((px & 0xffu) << 16);
      std::memcpy(dst + j * 4, &px, 4);
    }
  }
  return out;
}

std::optional<DecodedFrame> from_bgra(const capture::CapturedFrame& p) {
  return from_bgra_rows(p.data, p.width, p.height, p.stride);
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
  out.rgba = PixelBufferPool::shared().take(w * h * 4);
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

std::optional<DecodedFrame> bgra_to_pixels(const codec::RawPicture& picture) {
  if (picture.width == 0 || picture.height == 0) return std::nullopt;
  return from_bgra_rows(picture.bgra, picture.width, picture.height, std::uint64_t{picture.width} * 4);
}

std::optional<DecodedFrame> nv12_to_pixels(const capture::CapturedFrame& picture) {
  if (picture.width == 0 || picture.height == 0) return std::nullopt;
  if (picture.format == capture::PixelFormat::Bgra8) return from_bgra(picture);
  return from_nv12(picture);
}

}  // namespace zelk::core
