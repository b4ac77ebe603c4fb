#pragma once
// TLS and transport settings of the engine's QUIC endpoint.
//
// The server side presents a fresh self-signed ECDSA P-256 certificate whose
// only subject alternative name is the DNS name "zelkapp"; the client side
// accepts whatever certificate the server presents (the device on the other end
// is authenticated later, inside the link, by its signed key exchange) but the
// server must still sign the handshake with that certificate's key. Both sides
// speak TLS 1.3 only and exactly one application protocol, "zelk/1"; a peer that
// offers none, or another one, is refused on both sides.
//
// A QuicServerConfig / QuicClientConfig pairs such a TLS set-up with the
// TransportProfile that every connection made with it uses.
//
// THREADING: configurations are immutable once built and may be shared by any
// number of connections, endpoints and threads. SkipServerVerification records
// under its own lock and may be read from any thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/error.hpp"

namespace zelk::net {

// The one application protocol both sides offer and accept.
inline constexpr std::string_view kAlpn = "zelk/1";
// The TLS server name presented to peers and relays (and the certificate's name).
inline constexpr std::string_view kPeerServerName = "zelkapp";

using Sha256 = std::array<std::uint8_t, 32>;

// The QUIC transport settings of every connection of an endpoint. The defaults
// are the engine's profile; tests shorten the timeouts and shrink the windows.
struct TransportProfile {
  std::chrono::milliseconds idle_timeout{30'000};  // also bounds a handshake
  std::chrono::milliseconds keep_alive{5'000};     // zero: no keep-alives
  std::uint64_t max_peer_uni_streams = 32;
  std::uint64_t max_peer_bidi_streams = 100;
  std::uint64_t stream_receive_window = 8 * 1024 * 1024;
  std::uint64_t receive_window = 32 * 1024 * 1024;
  // Bytes written but not yet acknowledged, over all streams, before writes wait.
  std::uint64_t send_window = 32 * 1024 * 1024;
  // Connections the endpoint holds at once, counted when one is dialed with
  // this profile or accepted with a server configuration carrying it.
  std::size_t max_connections = 4096;
};

// The client's certificate "verifier": accepts every server certificate and
// remembers the SHA-256 of the last one it was shown. Shared by every
// connection dialed with one client configuration.
class SkipServerVerification {
 public:
  std::optional<Sha256> last() const;
  void record(const Sha256& digest);

 private:
  mutable std::mutex mu_;
  std::optional<Sha256> last_;
};

// GnuTLS credentials and policy of one side; opaque outside the QUIC layer.
class ClientTls;
class ServerTls;

struct QuicClientConfig {
  std::shared_ptr<const ClientTls> tls;
  TransportProfile transport;

  const SkipServerVerification& verifier() const;
};

struct QuicServerConfig {
  std::shared_ptr<const ServerTls> tls;
  TransportProfile transport;

  // DER of the self-signed certificate this configuration presents.
  std::span<const std::uint8_t> certificate_der() const;
};

// A server configuration with a newly generated key pair and certificate.
// Fails with NetError Tls when generation or the TLS set-up fails.
zelk::Result<QuicServerConfig> server_tls_config();

// A client configuration with its own SkipServerVerification. It cannot fail
// at run time; a TLS library that refuses it stops the process.
QuicClientConfig client_tls_config();

namespace testing {

// Unusual or deliberately broken TLS set-ups, for tests of the refusal paths.
struct TlsKnobs {
  // Protocols offered (client) or accepted (server); empty: no ALPN at all.
  std::vector<std::string> alpn{std::string(kAlpn)};
  bool tls12_only = false;
  // Server only: the certificate's DNS name, an already expired certificate,
  // and a handshake signed with a key that is not the certificate's.
  std::string san{kPeerServerName};
  bool expired = false;
  bool key_mismatch = false;
};

zelk::Result<QuicServerConfig> server_tls_config(const TlsKnobs& knobs);
QuicClientConfig client_tls_config(const TlsKnobs& knobs);

}  // namespace testing
}  // namespace zelk::net
