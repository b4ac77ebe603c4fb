#pragma once
// Relay admission: when no direct path works, both sides dial the relay that
// the rendezvous service named in a RelayHint and admit themselves with the
// hint's token and session key on a fresh stream; the relay then carries the
// peer session over that same connection.
//
// The admission is [u32 LE length N][N bytes: RelayHint with relay_addr left
// empty], written in one write, after which the stream is finished. Nothing
// is read back.
//
// THREADING: connect_relay is an awaitable on the endpoint's executor; the
// name resolution it may need runs on the resolver's own worker.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "zelk/base/error.hpp"
#include "zelk/net/net_error.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/wire/relay_admission.hpp"
#include "zelk/wire/rendezvous_msg.hpp"

namespace zelk::net {

// A relay address split for dialing: a socket address to use as it is, or a
// host name (brackets stripped) and port to resolve.
struct RelayHostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const RelayHostPort&) const = default;
};
using RelayTarget = std::variant<asio::ip::udp::endpoint, RelayHostPort>;

// NetError Addr(relay_addr) when there is no ':' or the port is not a decimal
// number 0-65535 (a leading '+' is allowed).
std::expected<RelayTarget, NetError> parse_relay_addr(std::string_view relay_addr);

// Resolves the hint's relay address (IPv4 results first), dials it presenting
// "zelkapp", opens one stream, writes the admission and finishes the stream.
// Errors: NetError Addr, "cannot resolve relay <addr>: <error>", or the QUIC
// transport's error unchanged.
asio::awaitable<zelk::Result<std::shared_ptr<QuicConnection>>> connect_relay(std::shared_ptr<QuicEndpoint> endpoint,
                                                                             RelayHint hint);

}  // namespace zelk::net
