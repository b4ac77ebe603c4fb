#pragma once
// The messages between an engine and the rendezvous server: one RendezvousMsg
// per frame on the engine's single stream to the server. Plain records that own
// their strings, bytes and lists; optional sub-messages are std::optional and
// the body oneof is a std::variant whose std::monostate means "no body".
//
// Threading: plain values; encoding and decoding are pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zelk/wire/decode_error.hpp"
#include "zelk/wire/wire.hpp"

namespace zelk::net {

// A UDP socket address: ip in text form (IPv4 or IPv6) and port.
struct Endpoint {
  std::string ip;
  std::uint32_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct RelayHint {
  std::string relay_addr;   // "host:port"
  Bytes token;              // admission token for the relay
  std::string session_key;  // names this brokered connection at the relay
  bool operator==(const RelayHint&) const = default;
};

struct Register {
  std::string device_id;  // left empty by the engine
  Bytes pub_key;          // Ed25519 public key, 32 bytes
  Bytes signature;        // Ed25519 signature over the registration transcript, 64 bytes
  std::int32_t kind = 0;  // role: 1 viewer, 2 host, 3 agent
  std::string version;
  std::vector<Endpoint> local_endpoints;
  bool operator==(const Register&) const = default;
};

struct RegisterAck {
  std::string device_id;  // the PC ID the server assigned
  Bytes challenge;        // ignored by the engine
  bool ok = false;
  std::string error;
  bool operator==(const RegisterAck&) const = default;
};

struct Keepalive {
  std::uint64_t seq = 0;
  bool operator==(const Keepalive&) const = default;
};

struct ConnectRequest {
  std::string target_id;
  Bytes viewer_pub_key;
  std::vector<Endpoint> local_endpoints;
  bool operator==(const ConnectRequest&) const = default;
};

struct ConnectResponse {
  bool ok = false;
  std::string error;
  std::optional<Endpoint> peer_endpoint;  // the host's public endpoint as the server sees it
  Bytes peer_pub_key;
  std::optional<RelayHint> relay;
  std::vector<Endpoint> peer_local_endpoints;
  bool same_public_ip = false;
  bool operator==(const ConnectResponse&) const = default;
};

struct IncomingConnect {
  std::optional<Endpoint> viewer_endpoint;  // the viewer's public endpoint as the server sees it
  Bytes viewer_pub_key;
  std::optional<RelayHint> relay;
  std::vector<Endpoint> peer_local_endpoints;  // the viewer's LAN candidates
  bool same_public_ip = false;
  bool operator==(const IncomingConnect&) const = default;
};

struct RegisterHello {
  Bytes pub_key;
  bool operator==(const RegisterHello&) const = default;
};

struct RegisterChallenge {
  Bytes nonce;
  bool operator==(const RegisterChallenge&) const = default;
};

struct RendezvousMsg {
  using Body = std::variant<std::monostate,  // no body
                            Register, RegisterAck, Keepalive, ConnectRequest, ConnectResponse,
                            IncomingConnect, RegisterHello, RegisterChallenge>;
  Body body;
  bool operator==(const RendezvousMsg&) const = default;
};

// Encoded length of the message (what encode_rendezvous_msg allocates).
std::size_t encoded_len(const RendezvousMsg& msg);
// The message's bytes in a buffer of exactly encoded_len bytes; a message
// without a body gives no bytes.
Bytes encode_rendezvous_msg(const RendezvousMsg& msg);
DecodeResult<RendezvousMsg> decode_rendezvous_msg(std::span<const std::uint8_t> bytes);

// Debug form for log lines: `Endpoint { ip: "10.0.0.2", port: 4000 }`.
std::string debug_string(const Endpoint& endpoint);

}  // namespace zelk::net
