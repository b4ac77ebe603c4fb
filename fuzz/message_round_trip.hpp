#pragma once
// The promise every message codec keeps, checked by the message targets: what
// decodes re-encodes to exactly encoded_len bytes, those bytes decode again,
// and encoding that gives the same bytes once more (compared as bytes, so that
// NaN values count as equal to themselves).

#include <span>

#include "fuzz_target.hpp"
#include "zelk/wire/decode_error.hpp"
#include "zelk/wire/wire.hpp"

namespace zelk::fuzz {

template <class Msg>
void check_round_trip(Input data, net::DecodeResult<Msg> (*decode)(std::span<const std::uint8_t>),
                      net::Bytes (*encode)(const Msg&)) {
  auto msg = decode(data);
  if (!msg) {
    ZELK_FUZZ_CHECK(!msg.error().message().empty());
    return;
  }
  const net::Bytes once = encode(*msg);
  ZELK_FUZZ_CHECK(once.size() == encoded_len(*msg));  // found beside Msg
  auto again = decode(once);
  ZELK_FUZZ_CHECK(again.has_value());
  ZELK_FUZZ_CHECK(encode(*again) == once);
}

}  // namespace zelk::fuzz
