/*
 * Tests the TLS setup from both ends: each server configuration gets a new P-256 key and a single
 * DNS name, and handshakes fail on both sides when ALPN, TLS version or key possession is wrong. A
 * client accepts any server certificate and records the certificate's SHA-256. attempt runs a
 * client and a server on one QuicPair and gathers both results together with the recorded digests.
 */
#include "zelk/net/tls.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "quic_test_support.hpp"

namespace zelk::net::quic_test {
namespace {

using namespace asio::experimental::awaitable_operators;

struct ParsedCert {
  // ok stays false if the DER fails to import; callers assert on ok before using crt.
  explicit ParsedCert(std::span<const std::uint8_t> der) {
    gnutls_x509_crt_init(&crt);
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    ok = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) == 0;
  }
  ~ParsedCert() { gnutls_x509_crt_deinit(crt); }
  std::vector<std::uint8_t> key_id() const {
    // Large enough for a SHA-1 or SHA-256 key id; the vector is cut down to the length GnuTLS
    // reports.
    std::vector<std::uint8_t> id(64);
    std::size_t size = id.size();
    gnutls_x509_crt_get_key_id(crt, 0, id.data(), &size);
    id.resize(size);
    return id;
  }
  gnutls_x509_crt_t crt = nullptr;
  bool ok = false;
};

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 d{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), d.data());
  return d;
}

TEST(TlsConfig, EveryServerConfigHasAFreshP256KeyAndOnlyTheDnsNameZelkapp) {
  auto a = server_tls_config();
  auto b = server_tls_config();
  ASSERT_TRUE(a && b);
  ParsedCert ca(a->certificate_der()), cb(b->certificate_der());
  ASSERT_TRUE(ca.ok && cb.ok);
  // Different key ids show that each configuration generated its own key.
  EXPECT_NE(ca.key_id(), cb.key_id());
  for (const ParsedCert* c : {&ca, &cb}) {
    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(c->crt, &bits), GNUTLS_PK_ECDSA);
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(c->crt), GNUTLS_SIGN_ECDSA_SHA256);
    char name[64];
    std::size_t size = sizeof name;
    EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(c->crt, 0, name, &size, nullptr), GNUTLS_SAN_DNSNAME);
    EXPECT_EQ(std::string(name, size), "zelkapp");
    size = sizeof name;
    // Index 1 must be missing, so "zelkapp" is the only subject alternative name.
    EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(c->crt, 1, name, &size, nullptr),
              GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  }
}

struct Attempt {
  std::string name;
  testing::TlsKnobs client;
  testing::TlsKnobs server;
};

struct Outcome {
  zelk::Result<void> client;
  zelk::Result<void> server;
  std::optional<Sha256> recorded;
  std::optional<Sha256> conn_digest;
};

// The client always dials "zelkapp" with quick_profile transport. A handshake that succeeds on the
// client but recorded anything other than the server certificate's digest throws rather than
// returning.
Outcome attempt(const Attempt& a) {
  QuicPair pair;
  auto server_cfg = testing::server_tls_config(a.server);
  if (!server_cfg) throw std::runtime_error(server_cfg.error().message());
  server_cfg->transport = quick_profile();
  pair.server->set_server_config(*server_cfg);
  auto client_cfg = testing::client_tls_config(a.client);
  client_cfg.transport = quick_profile();
  // Both results start as success, so only the failures seen below change them.
  Outcome out{zelk::Result<void>{}, zelk::Result<void>{}, {}, {}};
  auto dial = [&]() -> asio::awaitable<void> {
    auto dialed = co_await pair.client->connect(pair.server_addr(), "zelkapp", client_cfg);
    if (dialed) {
      out.conn_digest = (*dialed)->peer_cert_sha256();
    } else {
      out.client = std::unexpected(dialed.error());
    }
  };
  auto take_inbound = [&]() -> asio::awaitable<void> {
    auto inbound = co_await pair.server->accept();
    if (inbound) out.server = co_await (*inbound)->handshake();
  };
  run(pair.io, [&]() -> asio::awaitable<bool> {
    // Runs the dial and the server's accept plus handshake concurrently and waits for both to
    // finish.
    co_await (dial() && take_inbound());
    co_return true;
  }());
  // Read after the run, so it holds the digest from this handshake, if one was recorded.
  out.recorded = client_cfg.verifier().last();
  if (out.client && out.recorded != sha256(server_cfg->certificate_der())) {
    throw std::runtime_error("recorded digest is not the server certificate's");
  }
  return out;
}

TEST(TlsHandshake, RefusesPeersWithoutOurProtocolOrTls13OrAMatchingKey) {
  auto other_alpn = testing::TlsKnobs{};
  other_alpn.alpn = {"zelk/2"};
  auto no_alpn = testing::TlsKnobs{};
  no_alpn.alpn = {};
  auto tls12 = testing::TlsKnobs{};
  tls12.tls12_only = true;
  auto wrong_key = testing::TlsKnobs{};
  wrong_key.key_mismatch = true;
  // Each case breaks one condition on one side; the rest keep the default knobs.
  const std::vector<Attempt> cases{
      {"client offers another protocol", other_alpn, {}},
      {"client offers no protocol", no_alpn, {}},
      {"server accepts another protocol", {}, other_alpn},
      {"client speaks only TLS 1.2", tls12, {}},
      {"server signs with a key that is not its certificate's", {}, wrong_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = attempt(c);
    // Every case must fail on the client as a Connection error and also fail on the server.
    ASSERT_FALSE(o.client.has_value());
    EXPECT_EQ(o.client.error().as<NetError>()->kind, NetError::Kind::Connection);
    EXPECT_FALSE(o.server.has_value());
  }
}

TEST(TlsHandshake, ProtocolMismatchIsReportedAsTlsAlert120OnBothSides) {
  auto other_alpn = testing::TlsKnobs{};
  other_alpn.alpn = {"zelk/2"};
  const Outcome o = attempt({"client offers another protocol", other_alpn, {}});
  ASSERT_FALSE(o.client.has_value());
  ASSERT_FALSE(o.server.has_value());
  // 120 is TLS's no_application_protocol alert; both sides must report it, not only the one that
  // refused.
  EXPECT_NE(o.client.error().message().find("tls alert 120"), std::string::npos) << o.client.error().message();
  EXPECT_NE(o.server.error().message().find("tls alert 120"), std::string::npos) << o.server.error().message();
}

TEST(TlsHandshake, AcceptsAnyServerCertificateAndRecordsItsDigest) {
  auto expired = testing::TlsKnobs{};
  expired.expired = true;
  auto other_name = testing::TlsKnobs{};
  other_name.san = "example.org";
  auto ip_name = testing::TlsKnobs{};
  ip_name.san = "192.0.2.7";
  // Default, expired, another DNS name and an IP name: the client accepts each certificate,
  // because it does no chain, name or date checks.
  for (const auto& knobs : {testing::TlsKnobs{}, expired, other_name, ip_name}) {
    SCOPED_TRACE(knobs.san + (knobs.expired ? " expired" : ""));
    const Outcome o = attempt({"", {}, knobs});
    EXPECT_TRUE(o.client.has_value()) << o.client.error().message();
    EXPECT_TRUE(o.server.has_value()) << o.server.error().message();
    EXPECT_TRUE(o.recorded.has_value());
    // The connection's own digest must match the one the shared verifier recorded for the same
    // handshake.
    EXPECT_EQ(o.conn_digest, o.recorded);
  }
}

}  // namespace
}  // namespace zelk::net::quic_test
