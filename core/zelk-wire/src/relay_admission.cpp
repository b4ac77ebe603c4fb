/*
 * Hand-written codec for the relay admission frame, which carries only the token and session_key
 * of a RelayHint under field numbers 2 and 3, the same numbers the generic RelayHint schema uses.
 * The encoder writes the nonempty fields and prefixes the body with its length as four
 * little-endian bytes. The decoder takes the body without that prefix, skips relay_addr and any
 * other field, and keeps the last occurrence of each of the two fields. Token bytes are taken as
 * they are; session_key must be valid UTF-8.
 */
#include "zelk/wire/relay_admission.hpp"

#include "zelk/base/utf8.hpp"

namespace zelk::net {

using wire::Reader;
using wire::WireType;

Bytes encode_relay_admission(const RelayHint& hint) {
  // Field 2 (token) and field 3 (session_key), each only when not empty.
  Bytes body;
  wire::Writer w(body);
  if (!hint.token.empty()) {
    w.key(2, WireType::Len);
    w.len_prefixed(hint.token);
  }
  if (!hint.session_key.empty()) {
    w.key(3, WireType::Len);
    w.len_prefixed({reinterpret_cast<const std::uint8_t*>(hint.session_key.data()), hint.session_key.size()});
  }
  // The prefix is the body length, least significant byte first: a 300-byte body gives 2c 01 00
  // 00.
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

DecodeResult<RelayAdmission> decode_relay_admission(std::span<const std::uint8_t> body) {
  RelayAdmission out;
  Reader r(body);
  // Reads to the end of the span, since the caller has already stripped the four-byte length
  // prefix.
  while (r.pos() < r.size()) {
    auto key = r.key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->field == 2 || key->field == 3) {
      const std::string_view field = key->field == 2 ? "token" : "session_key";
      if (key->type != WireType::Len) {
        return std::unexpected(DecodeError::wire_type_mismatch(static_cast<unsigned>(key->type),
                                                               static_cast<unsigned>(WireType::Len))
                                   .within("RelayHint", field));
      }
      auto value = r.length_delimited();
      // Errors are tagged with the RelayHint schema name and the field's name, matching what the
      // generic decoder reports.
      if (!value) return std::unexpected(std::move(value.error()).within("RelayHint", field));
      if (key->field == 2) {
        // assign replaces the earlier value, so the last token wins.
        out.token.assign(value->begin(), value->end());
      } else {
        if (!zelk::is_utf8(*value)) return std::unexpected(DecodeError::invalid_utf8().within("RelayHint", field));
        out.session_key.assign(value->begin(), value->end());
      }
      continue;
    }
    // Field 1 and unknown fields are skipped with the same nesting budget the generic decoder
    // uses.
    auto skipped = r.skip(*key, wire::kNestingBudget);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
  }
  return out;
}

}  // namespace zelk::net
