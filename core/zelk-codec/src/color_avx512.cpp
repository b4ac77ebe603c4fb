// AVX-512 versions of the colour-conversion row kernels, 16 to 64 pixels at a
// time, for CPUs with the byte permutes (VBMI) and the 4-byte dot products
// (VNNI) as well: Ice Lake, Zen 4 and later. They compute exactly the portable
// kernels' integer formulas and hand the remainder of a row to the AVX2
// kernels (every such CPU has AVX2).
#include "color_kernels.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// g++ 12 takes the undefined pass-through operand inside several AVX-512
// intrinsics for an uninitialised read (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <array>

namespace zelk::codec::kernels {
namespace {

using std::size_t;
using std::uint8_t;

#define ZELK_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx512vbmi")))

ZELK_AVX512 inline __m512i load(const uint8_t* p) { return _mm512_loadu_si512(p); }

const RowKernels& rest() {
  static const RowKernels& kernels = avx2() ? *avx2() : portable();
  return kernels;
}

// Y of 16 pixels as int32. As in the AVX2 kernel the pixels go in as signed
// bytes (value - 128) so that the coefficient 129 can be the unsigned operand;
// dpbusd adds a pixel's four products to the bias
// 128 * (25 + 129 + 66) + 128 + (16 << 8), which keeps the sum positive.
ZELK_AVX512 inline __m512i luma_sums(__m512i px) {
  const __m512i coef = _mm512_set1_epi32(25 | (129 << 8) | (66 << 16));
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i bias = _mm512_set1_epi32(28160 + 128 + 4096);
  return _mm512_dpbusd_epi32(bias, coef, _mm512_xor_si512(px, flip));
}

ZELK_AVX512 void luma(const uint8_t* src, uint8_t* dst, size_t n) {
  // After the in-lane packs dword 4k + m holds pixels 16m + 4k .. 16m + 4k + 3.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  size_t c = 0;
  for (; c + 64 <= n; c += 64) {
    const uint8_t* s = src + 4 * c;
    // The sums lie within 4224 .. 60324: unsigned 16-bit packs keep them.
    const __m512i lo = _mm512_packus_epi32(luma_sums(load(s)), luma_sums(load(s + 64)));
    const __m512i hi = _mm512_packus_epi32(luma_sums(load(s + 128)), luma_sums(load(s + 192)));
    const __m512i ys = _mm512_packus_epi16(_mm512_srli_epi16(lo, 8), _mm512_srli_epi16(hi, 8));
    _mm512_storeu_si512(dst + c, _mm512_permutexvar_epi32(order, ys));
  }
  if (c < n) rest().luma(src + 4 * c, dst + c, n - c);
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
  const __m512i k2 = _mm512_set1_epi16(2);
  // ((x + 128) >> 8) + 128 == (x + 128 + (128 << 8)) >> 8
  const __m512i bias = _mm512_set1_epi32(128 + (128 << 8));
  const __m512i cu = _mm512_set1_epi32(static_cast<int>(0x00da'b670));  // 112, -74, -38, 0
  const __m512i cv = _mm512_set1_epi32(static_cast<int>(0x0070'a2ee));  // -18, -94, 112, 0
  // After the packs below, byte 16k + i of the result holds U of block
  // b(k, i) for i < 4 and V of block b(k, i - 4) for 4 <= i < 8, where
  // b(k, i) is 2k + i for i < 2 and 8 + 2k + i - 2 otherwise; this gathers
  // U of blocks 0 .. 15 into bytes 0 .. 15 and V into bytes 16 .. 31.
  alignas(64) static constexpr auto kGather = [] {
    std::array<std::uint8_t, 64> idx{};
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < 4; ++i) {
        const int block = i < 2 ? 2 * k + i : 8 + 2 * k + i - 2;
        idx[block] = static_cast<std::uint8_t>(16 * k + i);
        idx[16 + block] = static_cast<std::uint8_t>(16 * k + 4 + i);
      }
    }
    return idx;
  }();
  const __m512i gather = _mm512_load_si512(kGather.data());
  size_t j = 0;
  for (; j + 16 <= pairs; j += 16) {
    const uint8_t* a = s0 + 8 * j;
    const uint8_t* c = s1 + 8 * j;
    const __m512i m0 = _mm512_srli_epi16(_mm512_add_epi16(block_sums(load(a), load(c)), k2), 2);
    const __m512i m1 = _mm512_srli_epi16(_mm512_add_epi16(block_sums(load(a + 64), load(c + 64)), k2), 2);
    // A block's mean colour as the four bytes of a dword; dpbusd adds its
    // three products to the bias in one step.
    const __m512i means = _mm512_packus_epi16(m0, m1);
    const __m512i us = _mm512_srai_epi32(_mm512_dpbusd_epi32(bias, means, cu), 8);
    const __m512i vs = _mm512_srai_epi32(_mm512_dpbusd_epi32(bias, means, cv), 8);
    const __m512i words = _mm512_packs_epi32(us, vs);
    const __m512i packed = _mm512_packus_epi16(words, words);
    const __m512i uv = _mm512_permutexvar_epi8(gather, packed);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + j), _mm512_castsi512_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + j), _mm512_extracti32x4_epi32(uv, 1));
  }
  if (j < pairs) rest().chroma(s0 + 8 * j, s1 + 8 * j, u + j, v + j, pairs - j);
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
  // Lane k of the luma takes pixel groups k, 4 + k, 8 + k and 12 + k (four
  // pixels a group), so that the in-lane unpacks and packs below leave
  // output vector q holding pixels 16q .. 16q + 15 in order. Each chroma byte
  // goes where its pixels' luma bytes went: pixel 16i + 4k + m (byte 4i + m of
  // lane k) takes sample 8i + 2k + m / 2.
  const __m512i y_order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  alignas(64) static constexpr auto kChromaOrder = [] {
    std::array<std::uint8_t, 64> idx{};
    for (int k = 0; k < 4; ++k) {
      for (int b = 0; b < 16; ++b) idx[16 * k + b] = static_cast<std::uint8_t>(8 * (b / 4) + 2 * k + (b % 4) / 2);
    }
    return idx;
  }();
  const __m512i c_order = _mm512_load_si512(kChromaOrder.data());
  const __m512i alpha = _mm512_set1_epi8(static_cast<char>(255));
  size_t j = 0;
  for (; j + 32 <= pairs; j += 32) {
    const __m512i ys = _mm512_permutexvar_epi32(y_order, load(y + 2 * j));
    const __m512i us = _mm512_permutexvar_epi8(
        c_order, _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + j))));
    const __m512i vs = _mm512_permutexvar_epi8(
        c_order, _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + j))));
    // lo: bytes 0 .. 7 of each lane, hi: bytes 8 .. 15.
    const Channels lo = channels(_mm512_unpacklo_epi8(ys, us), _mm512_unpacklo_epi8(ys, vs));
    const Channels hi = channels(_mm512_unpackhi_epi8(ys, us), _mm512_unpackhi_epi8(ys, vs));
    // Saturated to bytes, back in the lane's byte order.
    const __m512i b = _mm512_packus_epi16(lo.b, hi.b);
    const __m512i g = _mm512_packus_epi16(lo.g, hi.g);
    const __m512i r = _mm512_packus_epi16(lo.r, hi.r);
    const __m512i bg_lo = _mm512_unpacklo_epi8(b, g), bg_hi = _mm512_unpackhi_epi8(b, g);
    const __m512i ra_lo = _mm512_unpacklo_epi8(r, alpha), ra_hi = _mm512_unpackhi_epi8(r, alpha);
    uint8_t* o = out + 8 * j;
    _mm512_storeu_si512(o, _mm512_unpacklo_epi16(bg_lo, ra_lo));
    _mm512_storeu_si512(o + 64, _mm512_unpackhi_epi16(bg_lo, ra_lo));
    _mm512_storeu_si512(o + 128, _mm512_unpacklo_epi16(bg_hi, ra_hi));
    _mm512_storeu_si512(o + 192, _mm512_unpackhi_epi16(bg_hi, ra_hi));
  }
  if (j < pairs) rest().bgra(y + 2 * j, u + j, v + j, out + 8 * j, pairs - j);
}

constexpr RowKernels kAvx512{luma, chroma, bgra};

}  // namespace

const RowKernels* avx512() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
                                __builtin_cpu_supports("avx512vbmi");
  return supported ? &kAvx512 : nullptr;
}

}  // namespace zelk::codec::kernels

#else

namespace zelk::codec::kernels {
const RowKernels* avx512() { return nullptr; }
}  // namespace zelk::codec::kernels

#endif
