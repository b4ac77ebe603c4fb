/*
 * Decodes a relay admission from a keyed wire body: field 2 gives the token bytes, field 3 the
 * session key, which must be UTF-8, and every other field is skipped. The first key, value or skip
 * error ends decoding with its message.
 */
#include "relay_admission.hpp"

#include "zelk/net/wire.hpp"

namespace zelk::rendezvous {

using zelk::net::wire::Reader;
using zelk::net::wire::WireType;

std::expected<RelayAdmission, std::string> decode_relay_admission(std::span<const std::uint8_t> body) {
  RelayAdmission out;
  Reader r(body);
  while (r.pos() < r.size()) {
    auto key = r.key();
    if (!key) return std::unexpected(key.error().message());
    // A repeated field overwrites the earlier value, and an absent one leaves its member as
    // RelayAdmission starts it.
    if (key->field == 2 || key->field == 3) {
      if (key->type != WireType::Len) return std::unexpected("wrong wire type for field " + std::to_string(key->field));
      auto value = r.length_delimited();
      if (!value) return std::unexpected(value.error().message());
      if (key->field == 2) {
        out.token.assign(value->begin(), value->end());
      } else {
        if (!zelk::net::wire::is_utf8(*value)) return std::unexpected("session key is not UTF-8");
        out.session_key.assign(value->begin(), value->end());
      }
      continue;
    }
    auto skipped = r.skip(*key, zelk::net::wire::kNestingBudget);
    if (!skipped) return std::unexpected(skipped.error().message());
  }
  return out;
}

}  // namespace zelk::rendezvous
