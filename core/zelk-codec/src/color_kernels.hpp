#pragma once
// Row kernels of the colour conversions: a portable version and, on x86-64,
// an AVX2 version picked at run time. Both produce the same bytes; the
// portable one is the reference the AVX2 one is tested against.
//
// Threading: pure functions.

#include <cstddef>
#include <cstdint>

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
// What the conversions use: AVX2 when available, else portable.
const RowKernels& best();

}  // namespace zelk::codec::kernels
