#pragma once
// Row kernels of the colour conversions: a portable version and, on x86-64,
// AVX2 and AVX-512 versions picked at run time. All produce the same bytes;
// the portable one is the reference the others are tested against.
//
// Threading: pure functions.

#include <cstddef>
#include <cstdint>

#include "zelk/codec/color.hpp"

namespace zelk::codec::kernels {

struct RowKernels {
  // Y of n Bgra8 pixels.
  void (*luma)(const std::uint8_t* bgra, std::uint8_t* y, std::size_t n);
  // U and V of `pairs` 2x2 blocks whose two rows start at s0 and s1.
  void (*chroma)(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* u, std::uint8_t* v,
                 std::size_t pairs);
  // 2 * pairs Bgra8 pixels from Y, with one U and V sample per pair.
  void (*bgra)(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out,
               std::size_t pairs);
};

const RowKernels& portable();
// The AVX2 kernels, or null when this build or this CPU has none.
const RowKernels* avx2();
// The AVX-512 (F, BW, VL, VNNI, VBMI) kernels, or null when this build or
// this CPU has none.
const RowKernels* avx512();
// What the conversions use: the widest available.
const RowKernels& best();

// The whole conversions through the given kernels, on input already checked
// by bgra_to_i420 and i420_to_bgra (which pass best()); `bgra` of
// convert_to_bgra takes w x h tightly packed pixels. convert_to_i420 writes
// the pairs of rows [first_pair, end_pair) (clipped to the picture).
void convert_to_i420(const RowKernels& k, YuvBuffer& out, const std::uint8_t* bgra, std::uint32_t w,
                     std::uint32_t h, std::uint32_t stride, std::size_t first_pair = 0,
                     std::size_t end_pair = SIZE_MAX);
void convert_to_bgra(const RowKernels& k, const I420View& picture, std::uint32_t w, std::uint32_t h,
                     std::uint8_t* bgra);

}  // namespace zelk::codec::kernels
