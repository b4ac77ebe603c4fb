#pragma once
// The GnuTLS side of one QUIC connection: the credentials behind a client or
// server configuration, and the per-connection session glued to ngtcp2.
//
// THREADING: ClientTls/ServerTls are immutable after construction. A TlsLink
// and its session belong to one connection and are used on its executor only.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "zelk/net/tls.hpp"

namespace zelk::net {

class ClientTls {
 public:
  ClientTls() = default;
  ClientTls(const ClientTls&) = delete;
  ClientTls& operator=(const ClientTls&) = delete;
  ~ClientTls();

  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<std::string> alpn;
  std::shared_ptr<SkipServerVerification> verifier = std::make_shared<SkipServerVerification>();
};

class ServerTls {
 public:
  ServerTls() = default;
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;
  ~ServerTls();

  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<std::string> alpn;
  std::vector<std::uint8_t> certificate_der;
};

// What a connection's TLS session uses to reach back into QUIC. The session's
// user pointer is &ref (ngtcp2's crypto helpers require that), and ref points
// back here.
struct TlsLink {
  TlsLink();
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* conn = nullptr;
  const std::vector<std::string>* alpn = nullptr;  // protocols this side accepts
  SkipServerVerification* verifier = nullptr;      // client side only
  std::optional<Sha256> peer_cert;                 // set when the server's certificate arrives
};

// A TLS set-up step that GnuTLS, or the QUIC glue, refused: the step and
// GnuTLS's error code (0 for the glue, which gives none).
class TlsFailure {
 public:
  enum class Step {
    KeyInit, KeyGeneration, CertificateInit, CertificateVersion, Serial, Validity, Subject, CertificateKey,
    SubjectAltName, BasicConstraints, KeyUsage, Signing, CertificateExport, Credentials, CertificateAndKey,
    Priority, Alpn, SessionInit, ServerName, QuicGlue,
  };

  explicit TlsFailure(Step step, int code = 0) : step_(step), code_(code) {}
  Step step() const { return step_; }
  int code() const { return code_; }
  // "<step>: <GnuTLS's text>", or "quic tls glue refused".
  std::string message() const;

 private:
  Step step_;
  int code_;
};

struct SessionDeleter {
  void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;

// A client session presenting `server_name` as SNI (nothing for an IP address).
std::expected<TlsSession, TlsFailure> make_client_session(const ClientTls& tls, std::string_view server_name,
                                                           TlsLink& link);
std::expected<TlsSession, TlsFailure> make_server_session(const ServerTls& tls, TlsLink& link);

// True when `name` is usable as a TLS server name: a DNS host name or an IP address text.
bool valid_server_name(std::string_view name);

}  // namespace zelk::net
