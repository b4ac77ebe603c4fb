// The endpoint's inbound gate: what happens to the first packet of a
// connection attempt before it costs a handshake. A client may have to prove
// its address with a Retry round trip first (stateless: the token carries
// everything), then the gate's admit() decides; only then is a connection made.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic_core.hpp"

namespace zelk::net::detail {

void EndpointCore::note_handshake(const std::shared_ptr<ConnCore>& conn) {
  // Forgetting finished ones whenever the list has doubled keeps it as long
  // as the attempts in flight at a constant cost per attempt.
  if (handshaking_.size() >= handshaking_sweep_at_) {
    handshaking();
    handshaking_sweep_at_ = std::max<std::size_t>(64, handshaking_.size() * 2);
  }
  handshaking_.push_back(conn);
}

std::size_t EndpointCore::handshaking() {
  std::erase_if(handshaking_, [](const std::weak_ptr<ConnCore>& w) {
    auto c = w.lock();
    return !c || c->phase() != ConnCore::Phase::Handshaking || c->handshake_done();
  });
  return handshaking_.size();
}

bool EndpointCore::pass_gate(const ngtcp2_pkt_hd& hd, const SockAddr& from, std::optional<ngtcp2_cid>& retried_odcid) {
  if (hd.type != NGTCP2_PKT_INITIAL) return false;
  if (!retry_secret_set_) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, retry_secret_.data(), retry_secret_.size());
    retry_secret_set_ = true;
  }
  if (hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2) {
    ngtcp2_cid odcid;
    const auto lifetime = static_cast<ngtcp2_duration>(gate_.retry_token_lifetime.count()) * NGTCP2_MILLISECONDS;
    if (ngtcp2_crypto_verify_retry_token2(&odcid, hd.token, hd.tokenlen, retry_secret_.data(), retry_secret_.size(),
                                          hd.version, from.get(), from.len, &hd.dcid, lifetime, now_ts()) != 0) {
      // A forged, stale or replayed-from-elsewhere token proves nothing.
      ++gate_.counters->attempts_ignored;
      return false;
    }
    retried_odcid = odcid;
  } else if (gate_.retry_above == 0 ||
             (handshaking_.size() >= gate_.retry_above && handshaking() >= gate_.retry_above)) {
    send_retry(hd, from);
    return false;
  }
  if (gate_.admit && !gate_.admit(from.to_endpoint())) {
    ++gate_.counters->attempts_ignored;
    return false;
  }
  return true;
}

void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const SockAddr& from) {
  std::array<std::uint8_t, kCidLen> id{};
  (void)gnutls_rnd(GNUTLS_RND_NONCE, id.data(), id.size());
  // The retried Initial must come back to this endpoint of a group.
  stamp_cid(id.data(), id.size());
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, id.data(), id.size());
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2> token{};
  const auto tokenlen =
      ngtcp2_crypto_generate_retry_token2(token.data(), retry_secret_.data(), retry_secret_.size(), hd.version,
                                          from.get(), from.len, &scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, 256> packet{};
  const auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                           token.data(), static_cast<std::size_t>(tokenlen));
  if (n < 0 || drop_all_) return;
  ++gate_.counters->retries_sent;
  // Lost or refused by the socket: the client sends its Initial again.
  (void)send_datagrams(socket_.native_handle(), from, packet.data(), static_cast<std::size_t>(n),
                       static_cast<std::size_t>(n), false);
}

}  // namespace zelk::net::detail
