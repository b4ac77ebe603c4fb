// AVX-512 versions of the colour-conversion row kernels, 16 to 64 pixels at a
// time. They compute exactly the portable kernels' integer formulas and hand
// the remainder of a row to the AVX2 or portable kernels.
#include "color_kernels.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// g++ 12 takes the undefined pass-through operand inside several AVX-512
// intrinsics for an uninitialised read (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace zelk::codec::kernels {
namespace {

using std::size_t;
using std::uint8_t;

#define ZELK_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

ZELK_AVX512 inline __m512i load(const uint8_t* p) { return _mm512_loadu_si512(p); }

const RowKernels& rest() { return avx2() ? *avx2() : portable(); }

// Y of 16 pixels as int32, less the bias. As in the AVX2 kernel the pixels go
// in as signed bytes (value - 128) so that the coefficient 129 can be the
// unsigned operand of maddubs; madd with ones then adds a pixel's two pairs.
ZELK_AVX512 inline __m512i luma_terms(__m512i px) {
  const __m512i coef = _mm512_set1_epi32(25 | (129 << 8) | (66 << 16));
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  return _mm512_madd_epi16(_mm512_maddubs_epi16(coef, _mm512_xor_si512(px, flip)), _mm512_set1_epi16(1));
}

ZELK_AVX512 void luma(const uint8_t* src, uint8_t* dst, size_t n) {
  // The sums (at most 28275 in magnitude) fit int16; the bias
  // 128 * (25 + 129 + 66) + 128 + (16 << 8) only uint16, hence srli.
  const __m512i bias = _mm512_set1_epi16(28160 + 128 + 4096);
  // After the in-lane packs dword 4k + m holds pixels 16m + 4k .. 16m + 4k + 3.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  size_t c = 0;
  for (; c + 64 <= n; c += 64) {
    const uint8_t* s = src + 4 * c;
    const __m512i lo = _mm512_packs_epi32(luma_terms(load(s)), luma_terms(load(s + 64)));
    const __m512i hi = _mm512_packs_epi32(luma_terms(load(s + 128)), luma_terms(load(s + 192)));
    const __m512i ys = _mm512_packus_epi16(_mm512_srli_epi16(_mm512_add_epi16(lo, bias), 8),
                                           _mm512_srli_epi16(_mm512_add_epi16(hi, bias), 8));
    _mm512_storeu_si512(dst + c, _mm512_permutexvar_epi32(order, ys));
  }
  rest().luma(src + 4 * c, dst + c, n - c);
}

// (B, G, R, A) sums of the 2x2 blocks in 16 pixels of two rows, as int16,
// two blocks a 128-bit lane (the AVX2 kernel's shuffle, four lanes wide).
ZELK_AVX512 inline __m512i block_sums(__m512i row0, __m512i row1) {
  const __m512i pairs = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  const __m512i ones = _mm512_set1_epi8(1);
  return _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(row0, pairs), ones),
                          _mm512_maddubs_epi16(_mm512_shuffle_epi8(row1, pairs), ones));
}

ZELK_AVX512 void chroma(const uint8_t* s0, const uint8_t* s1, uint8_t* u, uint8_t* v, size_t pairs) {
  const __m512i k2 = _mm512_set1_epi16(2), k128 = _mm512_set1_epi32(128), ones = _mm512_set1_epi16(1);
  const __m512i cu = _mm512_set1_epi32(static_cast<int>(0x00da'b670));  // 112, -74, -38, 0
  const __m512i cv = _mm512_set1_epi32(static_cast<int>(0x0070'a2ee));  // -18, -94, 112, 0
  // Dword 4k + i holds block 2k + i (i < 2) or 8 + 2k + i - 2 (i >= 2).
  const __m512i order = _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  size_t j = 0;
  for (; j + 16 <= pairs; j += 16) {
    const uint8_t* a = s0 + 8 * j;
    const uint8_t* c = s1 + 8 * j;
    const __m512i m0 = _mm512_srli_epi16(_mm512_add_epi16(block_sums(load(a), load(c)), k2), 2);
    const __m512i m1 = _mm512_srli_epi16(_mm512_add_epi16(block_sums(load(a + 64), load(c + 64)), k2), 2);
    const __m512i means = _mm512_packus_epi16(m0, m1);
    // Means are unsigned bytes and the coefficients fit signed bytes, so
    // maddubs and madd give each block's whole sum exactly.
    __m512i us = _mm512_madd_epi16(_mm512_maddubs_epi16(means, cu), ones);
    __m512i vs = _mm512_madd_epi16(_mm512_maddubs_epi16(means, cv), ones);
    us = _mm512_add_epi32(_mm512_srai_epi32(_mm512_add_epi32(us, k128), 8), k128);
    vs = _mm512_add_epi32(_mm512_srai_epi32(_mm512_add_epi32(vs, k128), 8), k128);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + j), _mm512_cvtepi32_epi8(_mm512_permutexvar_epi32(order, us)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + j), _mm512_cvtepi32_epi8(_mm512_permutexvar_epi32(order, vs)));
  }
  rest().chroma(s0 + 8 * j, s1 + 8 * j, u + j, v + j, pairs - j);
}

// The decoder's formulas split as in the AVX2 kernel (d = Y-16, e = U-128,
// f = V-128):
//   B = d + 2e + ((42 d + 4 e + 128) >> 8)
//   G = d - f  + ((42 d - 100 e + 48 f + 128) >> 8)
//   R = d + 2f + ((42 d - 103 f + 128) >> 8)
// with the offsets gathered into constants, so that every term is a byte
// pair (Y, U) or (Y, V) times two small coefficients: one maddubs each.
//   B = (Y + 2U - 272) + ((42 Y + 4 U - 1056) >> 8)
//   G = (Y - V + 112)  + ((42 Y - 100 U + 48 V + 6112) >> 8)
//   R = (Y + 2V - 272) + ((42 Y - 103 V + 12640) >> 8)
// Every partial sum fits int16; the final pack saturates to 0..255.
ZELK_AVX512 inline __m512i pair_coef(int a, int b) {
  return _mm512_set1_epi16(static_cast<short>((a & 0xff) | (b << 8)));
}

ZELK_AVX512 inline __m512i term(__m512i pairs, int a, int b) { return _mm512_maddubs_epi16(pairs, pair_coef(a, b)); }

ZELK_AVX512 inline __m512i shifted(__m512i in, int bias) {
  return _mm512_srai_epi16(_mm512_add_epi16(in, _mm512_set1_epi16(static_cast<short>(bias))), 8);
}

struct Channels {
  __m512i b, g, r;
};

// yu and yv: 32 pixels as byte pairs (Y, U) and (Y, V).
ZELK_AVX512 inline Channels channels(__m512i yu, __m512i yv) {
  const __m512i b = _mm512_add_epi16(_mm512_add_epi16(term(yu, 1, 2), _mm512_set1_epi16(-272)),
                                     shifted(term(yu, 42, 4), -1056));
  const __m512i g = _mm512_add_epi16(_mm512_add_epi16(term(yv, 1, -1), _mm512_set1_epi16(112)),
                                     shifted(_mm512_add_epi16(term(yu, 42, -100), term(yv, 0, 48)), 6112));
  const __m512i r = _mm512_add_epi16(_mm512_add_epi16(term(yv, 1, 2), _mm512_set1_epi16(-272)),
                                     shifted(term(yv, 42, -103), 12640));
  return {b, g, r};
}

ZELK_AVX512 void bgra(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, size_t pairs) {
  const __m512i alpha = _mm512_set1_epi8(static_cast<char>(255)), dup = _mm512_set1_epi16(0x0101);
  size_t j = 0;
  for (; j + 32 <= pairs; j += 32) {
    // Lane k of the luma holds pixels 16k .. 16k+15; the chroma samples of
    // those pixels, each twice, come to the same lane.
    const __m512i ys = load(y + 2 * j);
    const __m512i us = _mm512_mullo_epi16(
        _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + j))), dup);
    const __m512i vs = _mm512_mullo_epi16(
        _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + j))), dup);
    // lo: pixels 16k .. 16k+7 of each lane, hi: 16k+8 .. 16k+15.
    const Channels lo = channels(_mm512_unpacklo_epi8(ys, us), _mm512_unpacklo_epi8(ys, vs));
    const Channels hi = channels(_mm512_unpackhi_epi8(ys, us), _mm512_unpackhi_epi8(ys, vs));
    // Saturated to bytes, back in pixel order within each lane.
    const __m512i b = _mm512_packus_epi16(lo.b, hi.b);
    const __m512i g = _mm512_packus_epi16(lo.g, hi.g);
    const __m512i r = _mm512_packus_epi16(lo.r, hi.r);
    const __m512i bg_lo = _mm512_unpacklo_epi8(b, g), bg_hi = _mm512_unpackhi_epi8(b, g);
    const __m512i ra_lo = _mm512_unpacklo_epi8(r, alpha), ra_hi = _mm512_unpackhi_epi8(r, alpha);
    // p[q], lane k: pixels 16k + 4q .. 16k + 4q + 3.
    const __m512i p0 = _mm512_unpacklo_epi16(bg_lo, ra_lo), p1 = _mm512_unpackhi_epi16(bg_lo, ra_lo);
    const __m512i p2 = _mm512_unpacklo_epi16(bg_hi, ra_hi), p3 = _mm512_unpackhi_epi16(bg_hi, ra_hi);
    // Transpose the 4 x 4 lanes: output vector k is lane k of p0 .. p3.
    const __m512i t0 = _mm512_shuffle_i64x2(p0, p1, 0x44), t1 = _mm512_shuffle_i64x2(p2, p3, 0x44);
    const __m512i t2 = _mm512_shuffle_i64x2(p0, p1, 0xee), t3 = _mm512_shuffle_i64x2(p2, p3, 0xee);
    uint8_t* o = out + 8 * j;
    _mm512_storeu_si512(o, _mm512_shuffle_i64x2(t0, t1, 0x88));
    _mm512_storeu_si512(o + 64, _mm512_shuffle_i64x2(t0, t1, 0xdd));
    _mm512_storeu_si512(o + 128, _mm512_shuffle_i64x2(t2, t3, 0x88));
    _mm512_storeu_si512(o + 192, _mm512_shuffle_i64x2(t2, t3, 0xdd));
  }
  rest().bgra(y + 2 * j, u + j, v + j, out + 8 * j, pairs - j);
}

constexpr RowKernels kAvx512{luma, chroma, bgra};

}  // namespace

const RowKernels* avx512() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl");
  return supported ? &kAvx512 : nullptr;
}

}  // namespace zelk::codec::kernels

#else

namespace zelk::codec::kernels {
const RowKernels* avx512() { return nullptr; }
}  // namespace zelk::codec::kernels

#endif
