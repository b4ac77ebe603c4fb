// The signed transcripts: a label, then each field as its length and bytes.

#include "zelk/crypto/session.hpp"

namespace zelk::crypto {
namespace {

void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The label goes in bare while each field gets a length prefix, so different splits of the same
// bytes give different transcripts: fields "ab","c" and "a","bc" carry prefixes 2,1 and 1,2.
std::vector<std::uint8_t> build_transcript(ByteView label, std::initializer_list<ByteView> fields) {
  std::size_t total = label.size();
  // The exact final size is the label plus four prefix bytes per field; a 5-byte label with fields
  // of 3 and 0 bytes needs 5 + 7 + 4 = 16.
  for (ByteView f : fields) total += 4 + f.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), label.begin(), label.end());
  for (ByteView f : fields) {
    put_u32_le(out, static_cast<std::uint32_t>(f.size()));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::vector<std::uint8_t> register_transcript(ByteView nonce, const PublicKey& device_key) {
  return build_transcript(as_bytes(kRegisterLabel), {nonce, device_key});
}

std::vector<std::uint8_t> host_auth_transcript(std::string_view host_pc_id, ByteView viewer_message,
                                               ByteView host_message) {
  return build_transcript(as_bytes(kHostAuthLabel), {as_bytes(host_pc_id), viewer_message, host_message});
}

std::vector<std::uint8_t> viewer_auth_transcript(std::string_view host_pc_id, bool pairing,
                                                 ByteView viewer_message) {
  // The flag is its own one-byte field, so it gets a prefix of 1 like any other field.
  const std::uint8_t flag = pairing ? 1 : 0;
  return build_transcript(as_bytes(kViewerAuthLabel), {as_bytes(host_pc_id), ByteView(&flag, 1), viewer_message});
}

}  // namespace zelk::crypto
