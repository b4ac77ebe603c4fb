/*
 * Scalar row kernels that set the integer colour formulas every vector kernel must match byte for
 * byte, plus the run-time choice among kernel sets. luma turns packed B, G, R, A pixels into Y;
 * chroma averages each 2x2 block of two rows before turning it into one U and V; bgra spreads one
 * U and V sample over two neighbouring pixels. best() makes its choice once, on its first call,
 * and keeps it in a static.
 */
#include "color_kernels.hpp"

#include <algorithm>

namespace zelk::codec::kernels {
namespace {

using std::size_t;
using std::uint8_t;

// Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16
void luma(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t n) {
  // Alpha is never read. The sum stays within 128 .. 56228, so Y needs no clamp: white gives (220
  // * 255 + 128) >> 8 = 219, plus 16 is 235.
  for (size_t c = 0; c < n; ++c) {
    const unsigned b = src[4 * c], g = src[4 * c + 1], r = src[4 * c + 2];
    dst[c] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  }
}

// The colour of a block is averaged first ((sum + 2) >> 2 per channel), then
// converted: U = ((-38 R - 74 G + 112 B + 128) >> 8) + 128,
//            V = ((112 R - 94 G - 18 B + 128) >> 8) + 128.
void chroma(const uint8_t* __restrict s0, const uint8_t* __restrict s1, uint8_t* __restrict u,
            uint8_t* __restrict v, size_t pairs) {
  for (size_t j = 0; j < pairs; ++j) {
    const uint8_t* a = s0 + 8 * j;
    const uint8_t* c = s1 + 8 * j;
    // The pair's two pixels start at bytes 0 and 4; adding 2 rounds the mean of four to the
    // nearest value.
    const int b = (a[0] + a[4] + c[0] + c[4] + 2) >> 2;
    const int g = (a[1] + a[5] + c[1] + c[5] + 2) >> 2;
    const int r = (a[2] + a[6] + c[2] + c[6] + 2) >> 2;
    u[j] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    v[j] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
  }
}

// B = (298 (Y-16) + 516 (U-128) + 128) >> 8
// G = (298 (Y-16) - 100 (U-128) - 208 (V-128) + 128) >> 8
// R = (298 (Y-16) + 409 (V-128) + 128) >> 8, each clamped to 0..255.
void bgra(const uint8_t* __restrict y, const uint8_t* __restrict u, const uint8_t* __restrict v,
          uint8_t* __restrict out, size_t pairs) {
  for (size_t j = 0; j < pairs; ++j) {
    const int cu = u[j] - 128, cv = v[j] - 128;
    // The chroma terms are worked out once and shared by both pixels of the pair.
    const int db = 516 * cu, dg = -100 * cu - 208 * cv, dr = 409 * cv;
    for (size_t k = 0; k < 2; ++k) {
      const int l = 298 * (y[2 * j + k] - 16) + 128;
      uint8_t* o = out + 8 * j + 4 * k;
      o[0] = static_cast<uint8_t>(std::clamp((l + db) >> 8, 0, 255));
      o[1] = static_cast<uint8_t>(std::clamp((l + dg) >> 8, 0, 255));
      o[2] = static_cast<uint8_t>(std::clamp((l + dr) >> 8, 0, 255));
      o[3] = 255;
    }
  }
}

constexpr RowKernels kPortable{luma, chroma, bgra};

}  // namespace

const RowKernels& portable() { return kPortable; }

const RowKernels& best() {
  // The AVX-512 set wins over AVX2, and AVX2 over the portable set.
  static const RowKernels* const chosen = avx512() ? avx512() : avx2() ? avx2() : &kPortable;
  return *chosen;
}

}  // namespace zelk::codec::kernels
