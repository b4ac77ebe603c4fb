#include "zelk/codec/color.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "color_kernels.hpp"

namespace zelk::codec {
namespace {

using std::size_t;
using std::uint8_t;

// a * b + c without wrapping; false when it does not fit 64 bits.
bool mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out) && !__builtin_add_overflow(out, c, &out);
}

// Row r of the picture, w pixels, into `out`.
void bgra_row(const kernels::RowKernels& k, const I420View& p, std::uint32_t w, size_t r, uint8_t* out) {
  const size_t pairs = w / 2;
  const uint8_t* y = p.y.data() + r * p.y_stride;
  const uint8_t* u = p.u.data() + (r / 2) * p.u_stride;
  const uint8_t* v = p.v.data() + (r / 2) * p.v_stride;
  k.bgra(y, u, v, out, pairs);
  if (w & 1) {
    // The last pixel of an odd (cropped) width has a chroma sample of its own.
    const uint8_t ys[2] = {y[w - 1], y[w - 1]};
    uint8_t px[8];
    kernels::portable().bgra(ys, u + pairs, v + pairs, px, 1);
    std::memcpy(out + 8 * pairs, px, 4);
  }
}

}  // namespace

namespace kernels {

void convert_to_i420(const RowKernels& k, YuvBuffer& out, const std::uint8_t* bgra, std::uint32_t w,
                     std::uint32_t h, std::uint32_t stride, size_t first_pair, size_t end_pair) {
  const size_t yw = out.width, cw = out.width / 2;
  const size_t pairs = w / 2;
  end_pair = std::min<size_t>(end_pair, out.height / 2);
  for (size_t i = first_pair; i < end_pair; ++i) {
    // An odd height repeats the last row.
    const size_t r0 = 2 * i, r1 = std::min<size_t>(2 * i + 1, h - 1);
    const uint8_t* s0 = bgra + r0 * stride;
    const uint8_t* s1 = bgra + r1 * stride;
    uint8_t* y0 = out.y.data() + 2 * i * yw;
    uint8_t* y1 = y0 + yw;
    uint8_t* u = out.u.data() + i * cw;
    uint8_t* v = out.v.data() + i * cw;
    k.luma(s0, y0, w);
    if (r1 != r0) k.luma(s1, y1, w);
    k.chroma(s0, s1, u, v, pairs);
    if (w & 1) {
      // An odd width repeats the last column: its block is that pixel pair twice.
      y0[w] = y0[w - 1];
      y1[w] = y1[w - 1];
      uint8_t e0[8], e1[8];
      std::memcpy(e0, s0 + 4 * (w - 1), 4);
      std::memcpy(e0 + 4, e0, 4);
      std::memcpy(e1, s1 + 4 * (w - 1), 4);
      std::memcpy(e1 + 4, e1, 4);
      portable().chroma(e0, e1, u + pairs, v + pairs, 1);
    }
    if (r1 == r0) std::memcpy(y1, y0, yw);
  }
}

void convert_to_bgra(const RowKernels& k, const I420View& p, std::uint32_t w, std::uint32_t h, std::uint8_t* bgra) {
  for (size_t r = 0; r < h; ++r) bgra_row(k, p, w, r, bgra + r * w * 4);
}

}  // namespace kernels

YuvBuffer new_yuv_buffer(std::uint32_t w, std::uint32_t h) {
  YuvBuffer buf;
  buf.width = even_up(w);
  buf.height = even_up(h);
  buf.y.assign(buf.width * buf.height, 0);
  buf.u.assign((buf.width / 2) * (buf.height / 2), 128);
  buf.v.assign((buf.width / 2) * (buf.height / 2), 128);
  return buf;
}

bool bgra_to_i420(YuvBuffer& out, std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h,
                  std::uint32_t stride, capture::RowSpan rows) {
  if (w == 0 || h == 0 || stride < std::uint64_t{w} * 4) return false;
  if (out.width != even_up(w) || out.height != even_up(h)) return false;
  if (out.y.size() < out.width * out.height || out.u.size() < out.width / 2 * (out.height / 2) ||
      out.v.size() < out.width / 2 * (out.height / 2)) {
    return false;  // not a buffer from new_yuv_buffer
  }
  std::uint64_t needed = 0;
  if (!mul_add(stride, h - 1, std::uint64_t{w} * 4, needed) || bgra.size() < needed) return false;

  rows = rows.within(h);
  if (rows.empty()) return true;
  // A chroma row covers two picture rows: the pairs that hold the first and the last.
  kernels::convert_to_i420(kernels::best(), out, bgra.data(), w, h, stride, rows.top / 2, (size_t{rows.bottom} + 1) / 2);
  return true;
}

std::optional<BgraPicture> i420_to_bgra(const I420View& p, std::uint32_t wanted_width, std::uint32_t wanted_height,
                                        std::vector<std::uint8_t> storage) {
  const std::uint32_t w = std::min(p.width, wanted_width), h = std::min(p.height, wanted_height);
  if (w == 0 || h == 0) return std::nullopt;
  const std::uint64_t wc = (std::uint64_t{p.width} + 1) / 2, hc = (std::uint64_t{p.height} + 1) / 2;
  if (p.y_stride < p.width || p.u_stride < wc || p.v_stride < wc) return std::nullopt;
  std::uint64_t need_y = 0, need_u = 0, need_v = 0;
  if (!mul_add(p.y_stride, p.height - 1, p.width, need_y) || p.y.size() < need_y) return std::nullopt;
  if (!mul_add(p.u_stride, hc - 1, wc, need_u) || p.u.size() < need_u) return std::nullopt;
  if (!mul_add(p.v_stride, hc - 1, wc, need_v) || p.v.size() < need_v) return std::nullopt;

  // The picture grows by a band of rows that fits the L2 cache, so that the
  // band's zero fill and its conversion meet there; sizing the whole picture
  // first would send every byte to memory twice, which costs more than the
  // conversion.
  BgraPicture pic{w, h, std::move(storage)};
  pic.bytes.clear();
  const size_t row_bytes = size_t{w} * 4;
  const size_t band = std::max<size_t>(1, (size_t{128} << 10) / row_bytes);
  pic.bytes.reserve(row_bytes * h);
  const auto& k = kernels::best();
  for (size_t r = 0; r < h; ++r) {
    if (r % band == 0) pic.bytes.resize(std::min<size_t>(r + band, h) * row_bytes);
    bgra_row(k, p, w, r, pic.bytes.data() + r * row_bytes);
  }
  return pic;
}

}  // namespace zelk::codec
