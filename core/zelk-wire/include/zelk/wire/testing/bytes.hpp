#pragma once
// Test helpers: byte buffers written as hex text ("1a 02 08 05").

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zelk/wire/wire.hpp"

namespace zelk::net::test {

inline Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const Bytes& bytes) { return fmt::format("{:02x}", fmt::join(bytes, " ")); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A length varint followed by the bytes (the value of a length-delimited field).
inline Bytes len_prefixed(const Bytes& bytes) {
  Bytes out;
  wire::Writer(out).len_prefixed(bytes);
  return out;
}

}  // namespace zelk::net::test
