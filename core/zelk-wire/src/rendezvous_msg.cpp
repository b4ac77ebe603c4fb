/*
 * Describes every rendezvous message for the generic codec and exposes encode, decode, size and
 * debug functions over them. Everything on the wire is one RendezvousMsg whose body oneof selects
 * one of eight messages under case numbers 1 to 8. Nested types such as Endpoint and RelayHint are
 * described first, so the messages that hold them can be sized and decoded. Each schema lists its
 * fields in ascending number order, which the codec checks at compile time.
 */
#include "zelk/wire/rendezvous_msg.hpp"

#include "message_codec.hpp"

namespace zelk::net::wire {

template <>
struct Schema<Endpoint> {
  static constexpr std::string_view name = "Endpoint";
  static constexpr auto fields = std::tuple{
      field(1, "ip", &Endpoint::ip),
      field(2, "port", &Endpoint::port),
  };
};

// Numbers 2 and 3 are also decoded by hand in decode_relay_admission, so renumbering here would
// split the two decoders.
template <>
struct Schema<RelayHint> {
  static constexpr std::string_view name = "RelayHint";
  static constexpr auto fields = std::tuple{
      field(1, "relay_addr", &RelayHint::relay_addr),
      field(2, "token", &RelayHint::token),
      field(3, "session_key", &RelayHint::session_key),
  };
};

template <>
struct Schema<Register> {
  static constexpr std::string_view name = "Register";
  static constexpr auto fields = std::tuple{
      field(1, "device_id", &Register::device_id),
      field(2, "pub_key", &Register::pub_key),
      field(3, "signature", &Register::signature),
      field(4, "kind", &Register::kind),
      field(5, "version", &Register::version),
      field(6, "local_endpoints", &Register::local_endpoints),
  };
};

template <>
struct Schema<RegisterAck> {
  static constexpr std::string_view name = "RegisterAck";
  static constexpr auto fields = std::tuple{
      field(1, "device_id", &RegisterAck::device_id),
      field(2, "challenge", &RegisterAck::challenge),
      field(3, "ok", &RegisterAck::ok),
      field(4, "error", &RegisterAck::error),
  };
};

template <>
struct Schema<Keepalive> {
  static constexpr std::string_view name = "Keepalive";
  static constexpr auto fields = std::tuple{field(1, "seq", &Keepalive::seq)};
};

template <>
struct Schema<ConnectRequest> {
  static constexpr std::string_view name = "ConnectRequest";
  static constexpr auto fields = std::tuple{
      field(1, "target_id", &ConnectRequest::target_id),
      field(2, "viewer_pub_key", &ConnectRequest::viewer_pub_key),
      field(3, "local_endpoints", &ConnectRequest::local_endpoints),
  };
};

template <>
struct Schema<ConnectResponse> {
  static constexpr std::string_view name = "ConnectResponse";
  static constexpr auto fields = std::tuple{
      field(1, "ok", &ConnectResponse::ok),
      field(2, "error", &ConnectResponse::error),
      field(3, "peer_endpoint", &ConnectResponse::peer_endpoint),
      field(4, "peer_pub_key", &ConnectResponse::peer_pub_key),
      field(5, "relay", &ConnectResponse::relay),
      field(6, "peer_local_endpoints", &ConnectResponse::peer_local_endpoints),
      field(7, "same_public_ip", &ConnectResponse::same_public_ip),
  };
};

template <>
struct Schema<IncomingConnect> {
  static constexpr std::string_view name = "IncomingConnect";
  static constexpr auto fields = std::tuple{
      field(1, "viewer_endpoint", &IncomingConnect::viewer_endpoint),
      field(2, "viewer_pub_key", &IncomingConnect::viewer_pub_key),
      field(3, "relay", &IncomingConnect::relay),
      field(4, "peer_local_endpoints", &IncomingConnect::peer_local_endpoints),
      field(5, "same_public_ip", &IncomingConnect::same_public_ip),
  };
};

template <>
struct Schema<RegisterHello> {
  static constexpr std::string_view name = "RegisterHello";
  static constexpr auto fields = std::tuple{field(1, "pub_key", &RegisterHello::pub_key)};
};

template <>
struct Schema<RegisterChallenge> {
  static constexpr std::string_view name = "RegisterChallenge";
  static constexpr auto fields = std::tuple{field(1, "nonce", &RegisterChallenge::nonce)};
};

template <>
struct Schema<RendezvousMsg> {
  static constexpr std::string_view name = "RendezvousMsg";
  // An unset body encodes to zero bytes; a set one is always written, even empty, e.g.
  // Keepalive{0} gives "1a 00".
  static constexpr auto fields = std::tuple{
      oneof("body", &RendezvousMsg::body,
            member<Register>(1, "Register"),
            member<RegisterAck>(2, "RegisterAck"),
            member<Keepalive>(3, "Keepalive"),
            member<ConnectRequest>(4, "ConnectRequest"),
            member<ConnectResponse>(5, "ConnectResponse"),
            member<IncomingConnect>(6, "IncomingConnect"),
            member<RegisterHello>(7, "RegisterHello"),
            member<RegisterChallenge>(8, "RegisterChallenge")),
  };
};

}  // namespace zelk::net::wire

namespace zelk::net {

// Returns the exact length encode_rendezvous_msg produces for the same message.
std::size_t encoded_len(const RendezvousMsg& msg) { return wire::encoded_size(msg); }
Bytes encode_rendezvous_msg(const RendezvousMsg& msg) { return wire::encode(msg); }
DecodeResult<RendezvousMsg> decode_rendezvous_msg(std::span<const std::uint8_t> bytes) {
  return wire::decode<RendezvousMsg>(bytes);
}
// Only Endpoint's debug form is offered here, printed as Endpoint { ip: "...", port: N }.
std::string debug_string(const Endpoint& endpoint) { return wire::debug_string(endpoint); }

}  // namespace zelk::net
