#pragma once
// Text forms of socket addresses as the server's command line and its
// messages use them: "192.0.2.1:7700" and "[2001:db8::1]:7700".
//
// Threading: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "zelk/net/candidates.hpp"
#include "zelk/wire/rendezvous_msg.hpp"

namespace zelk::rendezvous {

// An IP literal with a port (0-65535): "a.b.c.d:port" or "[v6]:port".
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

// "host:port" where host is a name, an IPv4 literal or a bracketed IPv6
// literal, and port is 1-65535: the form clients resolve and dial.
bool is_host_port(std::string_view text);

// "a.b.c.d:port" or "[v6]:port"; IPv4-mapped IPv6 addresses are shown as IPv4.
std::string format_socket_address(const asio::ip::udp::endpoint& ep);

// The address as it appears in messages: ip text without brackets, and port.
zelk::net::Endpoint to_wire_endpoint(const asio::ip::udp::endpoint& ep);

// IPv4-mapped IPv6 addresses (a dual-stack socket's view of IPv4 peers) as IPv4.
asio::ip::address unmapped(const asio::ip::address& addr);

// The network one client controls, as a map key.
using zelk::net::network_key;

}  // namespace zelk::rendezvous
