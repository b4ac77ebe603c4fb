// AVX2 versions of the colour-conversion row kernels. They compute exactly the
// portable kernels' integer formulas, only 8 to 32 pixels at a time, and hand
// the remainder of a row to the portable kernels.
#include "color_kernels.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace zelk::codec::kernels {
namespace {

using std::size_t;
using std::uint8_t;

#define ZELK_AVX2 __attribute__((target("avx2")))

ZELK_AVX2 inline __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Y of 16 pixels as uint16. The pixels are taken as signed bytes (value -
// 128) so that the unsigned coefficients can go through maddubs; the bias
// 128 * (25 + 129 + 66) comes back with the rounding and the +16:
//   25 (B-128) + 129 (G-128) + 66 (R-128) + 28160 + 128 + 4096, shifted by 8.
// The signed sum fits int16; the biased one only as uint16, hence srli.
ZELK_AVX2 inline __m256i luma16(__m256i px0, __m256i px1) {
  const __m256i coef = _mm256_set1_epi32(25 | (129 << 8) | (66 << 16));
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i a = _mm256_maddubs_epi16(coef, _mm256_xor_si256(px0, flip));
  const __m256i b = _mm256_maddubs_epi16(coef, _mm256_xor_si256(px1, flip));
  // [pixels 0-3, 8-11 | 4-7, 12-15] after the in-lane pair sums.
  const __m256i sum = _mm256_hadd_epi16(a, b);
  return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(28160 + 128 + 4096)), 8);
}

ZELK_AVX2 void luma(const uint8_t* src, uint8_t* dst, size_t n) {
  size_t c = 0;
  for (; c + 32 <= n; c += 32) {
    const uint8_t* s = src + 4 * c;
    const __m256i lo = luma16(load(s), load(s + 32));
    const __m256i hi = luma16(load(s + 64), load(s + 96));
    // After the in-lane packs the 4-pixel groups lie as 0,2,4,6 | 1,3,5,7.
    const __m256i bytes = _mm256_packus_epi16(lo, hi);
    const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + c), ordered);
  }
  portable().luma(src + 4 * c, dst + c, n - c);
}

// (B, G, R, A) sums of the 2x2 blocks in 8 pixels of two rows, as int16:
// blocks 0,1 | 2,3. The shuffle puts one channel of horizontal neighbours
// side by side, maddubs with ones adds them.
ZELK_AVX2 inline __m256i block_sums(__m256i row0, __m256i row1) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                         8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(row0, pairs), ones),
                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(row1, pairs), ones));
}

ZELK_AVX2 void chroma(const uint8_t* s0, const uint8_t* s1, uint8_t* u, uint8_t* v, size_t pairs) {
  const __m256i k2 = _mm256_set1_epi16(2), k128 = _mm256_set1_epi16(128);
  // Means are unsigned bytes and the coefficients fit signed bytes, so maddubs
  // gives [112 B - 74 G, -38 R] (and the V terms) exactly in int16.
  const __m256i cu = _mm256_set1_epi32(static_cast<int>(0x00da'b670));  // 112, -74, -38, 0
  const __m256i cv = _mm256_set1_epi32(static_cast<int>(0x0070'a2ee));  // -18, -94, 112, 0
  size_t j = 0;
  for (; j + 8 <= pairs; j += 8) {
    const uint8_t* a = s0 + 8 * j;
    const uint8_t* c = s1 + 8 * j;
    const __m256i m0 = _mm256_srli_epi16(_mm256_add_epi16(block_sums(load(a), load(c)), k2), 2);
    const __m256i m1 = _mm256_srli_epi16(_mm256_add_epi16(block_sums(load(a + 32), load(c + 32)), k2), 2);
    const __m256i means = _mm256_packus_epi16(m0, m1);  // blocks 0,1,4,5 | 2,3,6,7
    // [U0 U1 U4 U5 V0 V1 V4 V5 | U2 U3 U6 U7 V2 V3 V6 V7]
    __m256i uv = _mm256_hadd_epi16(_mm256_maddubs_epi16(means, cu), _mm256_maddubs_epi16(means, cv));
    uv = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(uv, k128), 8), k128);
    const __m256i bytes = _mm256_packus_epi16(uv, uv);
    // Byte pairs interleaved across the lanes give U0..U7 then V0..V7.
    const __m128i out = _mm_unpacklo_epi16(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + j), out);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + j), _mm_unpackhi_epi64(out, out));
  }
  portable().chroma(s0 + 8 * j, s1 + 8 * j, u + j, v + j, pairs - j);
}

// The decoder's formulas need 17 bits as written (298 * 239 alone), so they
// are split to stay inside 16-bit lanes, 16 pixels a vector:
//   298 d = 256 d + 42 d, 516 e = 512 e + 4 e, -208 f = -256 f + 48 f,
//   409 f = 512 f - 103 f
// (d = Y-16, e = U-128, f = V-128). The multiples of 256 pass the shift
// exactly, so
//   B = d + 2e + ((42 d + 4 e + 128) >> 8)
//   G = d - f  + ((42 d - 100 e + 48 f + 128) >> 8)
//   R = d + 2f + ((42 d - 103 f + 128) >> 8)
// where every partial sum fits int16, and the final pack saturates to 0..255.
ZELK_AVX2 void bgra(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, size_t pairs) {
  const __m256i k16 = _mm256_set1_epi16(16), k128 = _mm256_set1_epi16(128), alpha = _mm256_set1_epi16(255);
  size_t j = 0;
  for (; j + 8 <= pairs; j += 8) {
    const __m128i u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + j));
    const __m128i v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + j));
    // Each chroma sample twice, for its two pixels.
    const __m256i e = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(u8, u8)), k128);
    const __m256i f = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(v8, v8)), k128);
    const __m256i d =
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * j))), k16);
    const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(d, _mm256_set1_epi16(42)), k128);

    const __m256i b = _mm256_add_epi16(_mm256_add_epi16(d, _mm256_slli_epi16(e, 1)),
                                       _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_slli_epi16(e, 2)), 8));
    const __m256i g_in = _mm256_add_epi16(_mm256_add_epi16(t, _mm256_mullo_epi16(e, _mm256_set1_epi16(-100))),
                                          _mm256_mullo_epi16(f, _mm256_set1_epi16(48)));
    const __m256i g = _mm256_add_epi16(_mm256_sub_epi16(d, f), _mm256_srai_epi16(g_in, 8));
    const __m256i r_in = _mm256_add_epi16(t, _mm256_mullo_epi16(f, _mm256_set1_epi16(-103)));
    const __m256i r = _mm256_add_epi16(_mm256_add_epi16(d, _mm256_slli_epi16(f, 1)), _mm256_srai_epi16(r_in, 8));

    // Per 128-bit lane (pixels 0-7 | 8-15): saturate to 0..255, then
    // interleave B, G, R, A.
    const __m256i br = _mm256_packus_epi16(b, r);
    const __m256i ga = _mm256_packus_epi16(g, alpha);
    const __m256i bg = _mm256_unpacklo_epi8(br, ga);
    const __m256i ra = _mm256_unpackhi_epi8(br, ga);
    const __m256i p_lo = _mm256_unpacklo_epi16(bg, ra);  // pixels 0-3 | 8-11
    const __m256i p_hi = _mm256_unpackhi_epi16(bg, ra);  // pixels 4-7 | 12-15
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * j), _mm256_permute2x128_si256(p_lo, p_hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * j + 32), _mm256_permute2x128_si256(p_lo, p_hi, 0x31));
  }
  portable().bgra(y + 2 * j, u + j, v + j, out + 8 * j, pairs - j);
}

constexpr RowKernels kAvx2{luma, chroma, bgra};

}  // namespace

const RowKernels* avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported ? &kAvx2 : nullptr;
}

}  // namespace zelk::codec::kernels

#else

namespace zelk::codec::kernels {
const RowKernels* avx2() { return nullptr; }
}  // namespace zelk::codec::kernels

#endif
