/*
 * Builds the GnuTLS side of QUIC connections: shared client and server credentials, and one
 * session per connection tied to ngtcp2. Test helpers make a fresh self-signed P-256 certificate
 * for each server configuration, with knobs that make a handshake fail (expired, wrong key, TLS
 * 1.2 only, other ALPN). A TlsLink joins a session to its connection: the session's user pointer
 * is &link.ref, and ref.user_data points back at the link, so the ALPN and certificate callbacks
 * can reach the connection's accepted protocols and verifier. Build the configuration first, then
 * call make_client_session or make_server_session per connection; the link and the configuration
 * must outlive the session.
 */
#include "zelk/net/tls.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "tls_session.hpp"
#include "zelk/net/net_error.hpp"

namespace zelk::net {

// Maps the failed step to text and appends GnuTLS's message for the stored code. QuicGlue returns
// early because its code is 0 and there is no GnuTLS error to describe.
std::string TlsFailure::message() const {
  std::string_view what;
  switch (step_) {
    case Step::KeyInit: what = "key init"; break;
    case Step::KeyGeneration: what = "key generation"; break;
    case Step::CertificateInit: what = "certificate init"; break;
    case Step::CertificateVersion: what = "certificate version"; break;
    case Step::Serial: what = "serial"; break;
    case Step::Validity: what = "validity"; break;
    case Step::Subject: what = "subject"; break;
    case Step::CertificateKey: what = "certificate key"; break;
    case Step::SubjectAltName: what = "subject alternative name"; break;
    case Step::BasicConstraints: what = "basic constraints"; break;
    case Step::KeyUsage: what = "key usage"; break;
    case Step::Signing: what = "signing"; break;
    case Step::CertificateExport: what = "certificate export"; break;
    case Step::Credentials: what = "credentials"; break;
    case Step::CertificateAndKey: what = "certificate and key"; break;
    case Step::Priority: what = "priority"; break;
    case Step::Alpn: what = "alpn"; break;
    case Step::SessionInit: what = "session init"; break;
    case Step::ServerName: what = "server name"; break;
    case Step::QuicGlue: return "quic tls glue refused";
  }
  return std::string(what) + ": " + gnutls_strerror(code_);
}

namespace {

// TLS 1.3 only, with the cipher suites and groups QUIC can use; no middlebox
// compatibility mode (QUIC has no ChangeCipherSpec).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "%DISABLE_TLS13_COMPAT_MODE";
// Used only when a test's tls12_only knob is set, so that a peer cannot agree on TLS 1.3 and the
// handshake fails.
constexpr const char* kTls12OnlyPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.2";

TlsFailure failed(TlsFailure::Step step, int rv) { return TlsFailure(step, rv); }

// Owns one GnuTLS private key and frees it on scope exit, including when a later step fails.
// Copying is deleted so the handle is freed only once.
struct PrivateKey {
  gnutls_x509_privkey_t key = nullptr;
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

// Owns one GnuTLS certificate handle in the same way as PrivateKey.
struct Certificate {
  gnutls_x509_crt_t crt = nullptr;
  Certificate() = default;
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  ~Certificate() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};

// After a successful init the key is stored in k, so if generation fails the PrivateKey destructor
// still frees it.
std::expected<void, TlsFailure> generate_p256(PrivateKey& k) {
  if (int rv = gnutls_x509_privkey_init(&k.key); rv < 0) return std::unexpected(failed(TlsFailure::Step::KeyInit, rv));
  int rv = gnutls_x509_privkey_generate(k.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return std::unexpected(failed(TlsFailure::Step::KeyGeneration, rv));
  return {};
}

// A self-signed certificate for `san` (an IP address text becomes an IP name,
// anything else a DNS name), signed with ecdsa-with-SHA256.
std::expected<void, TlsFailure> self_sign(Certificate& c, const PrivateKey& k, const std::string& san, bool expired) {
  // Turns a negative GnuTLS return into a TlsFailure for the given step, so each call below can
  // bail out on its first failure.
  auto check = [](int rv, TlsFailure::Step step) -> std::expected<void, TlsFailure> {
    if (rv < 0) return std::unexpected(failed(step, rv));
    return {};
  };
  if (auto r = check(gnutls_x509_crt_init(&c.crt), TlsFailure::Step::CertificateInit); !r) return r;
  if (auto r = check(gnutls_x509_crt_set_version(c.crt, 3), TlsFailure::Step::CertificateVersion); !r) return r;

  // 16 random bytes from GnuTLS's nonce generator make the serial, so two certificates made at
  // different times differ.
  std::uint8_t serial[16];
  if (auto r = check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), TlsFailure::Step::Serial); !r) return r;
  // Clearing the top bit keeps the DER INTEGER non-negative, because the first byte is read as its
  // sign.
  serial[0] &= 0x7f;  // a positive integer
  if (auto r = check(gnutls_x509_crt_set_serial(c.crt, serial, sizeof serial), TlsFailure::Step::Serial); !r) return r;

  const std::time_t now = std::time(nullptr);
  const std::time_t day = 24 * 60 * 60;
  // Expired example: not_before is now minus 3 days and not_after is now minus 1 day, so the
  // window closed a day ago. Otherwise the certificate has been valid since a day before now.
  const std::time_t not_before = expired ? now - 3 * day : now - day;
  const std::time_t not_after = expired ? now - day : static_cast<std::time_t>(-1);  // -1: no expiry
  if (auto r = check(gnutls_x509_crt_set_activation_time(c.crt, not_before), TlsFailure::Step::Validity); !r) return r;
  if (auto r = check(gnutls_x509_crt_set_expiration_time(c.crt, not_after), TlsFailure::Step::Validity); !r) return r;

  const char* cn = "zelkapp";
  if (auto r = check(gnutls_x509_crt_set_dn_by_oid(c.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, std::strlen(cn)),
                     TlsFailure::Step::Subject);
      !r) {
    return r;
  }
  if (auto r = check(gnutls_x509_crt_set_key(c.crt, k.key), TlsFailure::Step::CertificateKey); !r) return r;

  // Holds the parsed address: 4 bytes for IPv4, 16 for IPv6.
  std::uint8_t ip[16];
  if (inet_pton(AF_INET, san.c_str(), ip) == 1 || inet_pton(AF_INET6, san.c_str(), ip) == 1) {
    const unsigned len = san.find(':') == std::string::npos ? 4 : 16;
    if (auto r = check(gnutls_x509_crt_set_subject_alt_name(c.crt, GNUTLS_SAN_IPADDRESS, ip, len, GNUTLS_FSAN_SET),
                       TlsFailure::Step::SubjectAltName);
        !r) {
      return r;
    }
  } else if (auto r = check(gnutls_x509_crt_set_subject_alt_name(c.crt, GNUTLS_SAN_DNSNAME, san.data(),
                                                                 static_cast<unsigned>(san.size()), GNUTLS_FSAN_SET),
                            TlsFailure::Step::SubjectAltName);
             !r) {
    return r;
  }
  // Not a CA (0), and -1 sets no path-length limit.
  if (auto r = check(gnutls_x509_crt_set_basic_constraints(c.crt, 0, -1), TlsFailure::Step::BasicConstraints); !r) return r;
  if (auto r = check(gnutls_x509_crt_set_key_usage(c.crt, GNUTLS_KEY_DIGITAL_SIGNATURE), TlsFailure::Step::KeyUsage); !r) return r;
  // The certificate is its own issuer: it is signed with its own key.
  return check(gnutls_x509_crt_sign2(c.crt, c.crt, k.key, GNUTLS_DIG_SHA256, 0), TlsFailure::Step::Signing);
}

// Returns the priority handle, which the caller must free; ClientTls and ServerTls free it in
// their destructors. err_pos is not reported.
std::expected<gnutls_priority_t, TlsFailure> make_priority(bool tls12_only) {
  gnutls_priority_t p = nullptr;
  const char* err_pos = nullptr;
  if (int rv = gnutls_priority_init(&p, tls12_only ? kTls12OnlyPriority : kPriority, &err_pos); rv < 0) {
    return std::unexpected(failed(TlsFailure::Step::Priority, rv));
  }
  return p;
}

// Depends on make_*_session having set the session pointer to &link.ref, and on the TlsLink
// constructor having set ref.user_data to the link.
TlsLink& link_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return *static_cast<TlsLink*>(ref->user_data);
}

// ngtcp2's get_conn callback: follows user_data to the link and returns its conn, which stays null
// until set elsewhere.
ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<TlsLink*>(ref->user_data)->conn; }

// GNUTLS_ALPN_MANDATORY alone still lets a client in that offers no ALPN at
// all, and a client cannot tell before the server's Finished what was chosen;
// this hook refuses the handshake when the chosen protocol is not ours.
int check_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  // With no protocol list configured there is nothing to enforce, so the hook lets the handshake
  // continue.
  const TlsLink& link = link_of(session);
  if (!link.alpn || link.alpn->empty()) return 0;
  gnutls_datum_t chosen{};
  // Negotiating no protocol at all is refused too, which is how a peer offering no ALPN is
  // rejected.
  if (gnutls_alpn_get_selected_protocol(session, &chosen) < 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  const std::string_view got(reinterpret_cast<const char*>(chosen.data), chosen.size);
  // The hook runs on both sides, so each side refuses when the chosen protocol is not on its own
  // list.
  const bool ok = std::ranges::any_of(*link.alpn, [&](const std::string& a) { return a == got; });
  return ok ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// Accepts every certificate and records the digest of the end-entity one.
// GnuTLS still checks the handshake signature against the certificate's key.
int record_server_certificate(gnutls_session_t session) {
  // Returns 0 in every case, which accepts the certificate; it only records information.
  TlsLink& link = link_of(session);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs && count > 0) {
    // Only certs[0] is hashed. If hashing fails, nothing is recorded and the handshake still goes
    // on.
    Sha256 digest{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, certs[0].data, certs[0].size, digest.data()) == 0) {
      link.peer_cert = digest;
      // The digest goes to this connection's link and to the verifier shared by every connection
      // of the client configuration, so last() gives the most recent one.
      if (link.verifier) link.verifier->record(digest);
    }
  }
  return 0;
}

std::expected<void, TlsFailure> set_alpn(gnutls_session_t s, const std::vector<std::string>& alpn, unsigned flags) {
  // An empty list sets no ALPN, so the session does not use the extension at all.
  if (alpn.empty()) return {};
  std::vector<gnutls_datum_t> list;
  for (const auto& a : alpn) {
    // Each datum points straight into the caller's strings; no copy is made here.
    list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  if (int rv = gnutls_alpn_set_protocols(s, list.data(), static_cast<unsigned>(list.size()), flags); rv < 0) {
    return std::unexpected(failed(TlsFailure::Step::Alpn, rv));
  }
  return {};
}

// Copies the view into a std::string because inet_pton needs a NUL-terminated string and a
// string_view may not end in one.
bool is_ip_text(std::string_view name) {
  std::string s(name);
  std::uint8_t buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// The verifier is shared by every connection of a client configuration, so reads and writes of
// last_ are guarded by mu_.
std::optional<Sha256> SkipServerVerification::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void SkipServerVerification::record(const Sha256& digest) {
  std::lock_guard lock(mu_);
  last_ = digest;
}

// A configuration that failed part-way may lack either handle; only the handles that were set are
// freed.
ClientTls::~ClientTls() {
  if (priority) gnutls_priority_deinit(priority);
  if (cred) gnutls_certificate_free_credentials(cred);
}

ServerTls::~ServerTls() {
  if (priority) gnutls_priority_deinit(priority);
  if (cred) gnutls_certificate_free_credentials(cred);
}

// ref.user_data holds this address, so the link must stay in place for as long as any session
// points at its ref.
TlsLink::TlsLink() {
  ref.get_conn = &conn_of;
  ref.user_data = this;
}

// tls->verifier is created when ClientTls is constructed, so it is always set here.
const SkipServerVerification& QuicClientConfig::verifier() const { return *tls->verifier; }

std::span<const std::uint8_t> QuicServerConfig::certificate_der() const { return tls->certificate_der; }

// Accepts IP text first. Otherwise the name must be 1 to 253 characters, made of dot-separated
// labels of 1 to 63 letters, digits, '-' or '_', with no label starting or ending in '-'.
bool valid_server_name(std::string_view name) {
  if (is_ip_text(name)) return true;
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // Example "a.b": label "a", start becomes 2, then label "b" ends at size and breaks. "a." yields
  // an empty last label and is rejected, as are ".a" and "a..b".
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = dot + 1;
    if (dot == name.size()) break;
  }
  return true;
}

std::expected<TlsSession, TlsFailure> make_client_session(const ClientTls& tls, std::string_view server_name,
                                                           TlsLink& link) {
  gnutls_session_t raw = nullptr;
  // Early data is on, and GNUTLS_NO_END_OF_EARLY_DATA is set because QUIC has no EndOfEarlyData
  // message.
  if (int rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) {
    return std::unexpected(failed(TlsFailure::Step::SessionInit, rv));
  }
  // Wrapping raw right after init means every early return below frees the session.
  TlsSession session(raw);
  if (ngtcp2_crypto_gnutls_configure_client_session(raw) != 0) return std::unexpected(TlsFailure(TlsFailure::Step::QuicGlue));
  // The link keeps a pointer to tls.alpn, so the ClientTls must outlive the session.
  link.alpn = &tls.alpn;
  link.verifier = tls.verifier.get();
  // Must come after QUIC configuration and before the handshake; link_of and conn_of read this
  // pointer.
  gnutls_session_set_ptr(raw, &link.ref);
  if (int rv = gnutls_priority_set(raw, tls.priority); rv < 0) return std::unexpected(failed(TlsFailure::Step::Priority, rv));
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, tls.cred); rv < 0) {
    return std::unexpected(failed(TlsFailure::Step::Credentials, rv));
  }
  if (auto r = set_alpn(raw, tls.alpn, GNUTLS_ALPN_MANDATORY); !r) return std::unexpected(r.error());
  // SNI carries host names only, never address literals.
  if (!is_ip_text(server_name)) {
    if (int rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, server_name.data(), server_name.size()); rv < 0) {
      return std::unexpected(failed(TlsFailure::Step::ServerName, rv));
    }
  }
  // The chosen protocol is known only once the server's Finished arrives, so the client checks it
  // then.
  gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_FINISHED, GNUTLS_HOOK_POST, &check_alpn);
  return session;
}

// Same sequence as the client session, but with no SNI and no verifier. The ALPN list is taken in
// the server's order of preference.
std::expected<TlsSession, TlsFailure> make_server_session(const ServerTls& tls, TlsLink& link) {
  gnutls_session_t raw = nullptr;
  const unsigned flags =
      GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET;
  if (int rv = gnutls_init(&raw, flags); rv < 0) return std::unexpected(failed(TlsFailure::Step::SessionInit, rv));
  TlsSession session(raw);
  if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0) return std::unexpected(TlsFailure(TlsFailure::Step::QuicGlue));
  link.alpn = &tls.alpn;
  gnutls_session_set_ptr(raw, &link.ref);
  if (int rv = gnutls_priority_set(raw, tls.priority); rv < 0) return std::unexpected(failed(TlsFailure::Step::Priority, rv));
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, tls.cred); rv < 0) {
    return std::unexpected(failed(TlsFailure::Step::Credentials, rv));
  }
  if (auto r = set_alpn(raw, tls.alpn, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE); !r) {
    return std::unexpected(r.error());
  }
  // No client certificate is requested, so clients are not identified by TLS.
  gnutls_certificate_server_set_request(raw, GNUTLS_CERT_IGNORE);
  // The server picks the protocol while handling the ClientHello, so checking after that message
  // lets it refuse before replying.
  gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, &check_alpn);
  return session;
}

namespace testing {

// Generates a key and a self-signed certificate for knobs.san, keeps the certificate's DER for
// callers, then builds credentials, a priority and an ALPN list. The first failing step becomes a
// NetError::tls holding the step's message.
zelk::Result<QuicServerConfig> server_tls_config(const TlsKnobs& knobs) {
  auto tls = std::make_shared<ServerTls>();
  auto fail = [](const TlsFailure& failure) { return zelk::fail(NetError::tls(failure.message())); };

  PrivateKey key;
  if (auto r = generate_p256(key); !r) return fail(r.error());
  Certificate cert;
  if (auto r = self_sign(cert, key, knobs.san, knobs.expired); !r) return fail(r.error());

  std::size_t size = 0;
  // The first call only asks for the size; the second call writes the DER, and the final resize
  // trims to the length GnuTLS reports.
  gnutls_x509_crt_export(cert.crt, GNUTLS_X509_FMT_DER, nullptr, &size);
  tls->certificate_der.resize(size);
  if (int rv = gnutls_x509_crt_export(cert.crt, GNUTLS_X509_FMT_DER, tls->certificate_der.data(), &size); rv < 0) {
    return fail(failed(TlsFailure::Step::CertificateExport, rv));
  }
  tls->certificate_der.resize(size);

  if (int rv = gnutls_certificate_allocate_credentials(&tls->cred); rv < 0) return fail(failed(TlsFailure::Step::Credentials, rv));
  PrivateKey other;
  const PrivateKey* signing = &key;
  // key_mismatch pairs the certificate with a second, unrelated key. Skipping GnuTLS's
  // key/certificate check lets the credentials accept the pair, so the failure only shows up when
  // the server's handshake signature is checked.
  if (knobs.key_mismatch) {
    if (auto r = generate_p256(other); !r) return fail(r.error());
    signing = &other;
    gnutls_certificate_set_flags(tls->cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  }
  if (int rv = gnutls_certificate_set_x509_key(tls->cred, &cert.crt, 1, signing->key); rv < 0) {
    return fail(failed(TlsFailure::Step::CertificateAndKey, rv));
  }
  auto prio = make_priority(knobs.tls12_only);
  if (!prio) return fail(prio.error());
  tls->priority = *prio;
  tls->alpn = knobs.alpn;
  return QuicServerConfig{std::move(tls), TransportProfile{}};
}

// Unlike the server, this path cannot report an error: a refused priority or credentials
// allocation aborts the process.
QuicClientConfig client_tls_config(const TlsKnobs& knobs) {
  auto tls = std::make_shared<ClientTls>();
  auto prio = make_priority(knobs.tls12_only);
  if (!prio || gnutls_certificate_allocate_credentials(&tls->cred) < 0) {
    std::fprintf(stderr, "fatal: the TLS library refused the QUIC client configuration\n");
    std::abort();
  }
  tls->priority = *prio;
  // No trust anchors and no automatic chain verification: this callback is
  // the whole verification.
  gnutls_certificate_set_verify_function(tls->cred, &record_server_certificate);
  // The client and server ALPN lists come from separate knobs, so tests can make them disagree.
  tls->alpn = knobs.alpn;
  return QuicClientConfig{std::move(tls), TransportProfile{}};
}

}  // namespace testing

// Production defaults: default TlsKnobs, so no test failure mode is switched on.
zelk::Result<QuicServerConfig> server_tls_config() { return testing::server_tls_config(testing::TlsKnobs{}); }

QuicClientConfig client_tls_config() { return testing::client_tls_config(testing::TlsKnobs{}); }

}  // namespace zelk::net
