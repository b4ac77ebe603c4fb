#pragma once
// Test support: one pixel of a captured picture, read as its four bytes.

#include <cstddef>
#include <cstdint>

#include "zelk/capture/captured_frame.hpp"

namespace zelk::capture::testing {

struct Bgra {
  std::uint8_t b, g, r, a;
  friend bool operator==(const Bgra&, const Bgra&) = default;
};

inline Bgra pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.data.data() + std::size_t{y} * f.stride + std::size_t{x} * 4;
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace zelk::capture::testing
