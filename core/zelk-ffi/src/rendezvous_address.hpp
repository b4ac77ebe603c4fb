#pragma once
// The rendezvous address the application gives ("host:port") turned into the
// server's host text and socket address.
//
// A literal socket address (IPv4 "a.b.c.d:port", IPv6 "[addr]:port" with an
// optional numeric scope) needs no lookup. Otherwise the text after the last
// colon is the port (decimal 0..65535, one "+" allowed) and the text before
// it, without brackets at its ends, the host, which the system resolver looks
// up; IPv4 answers go first (sort_ipv4_first), the first one wins.
//
// Errors (plain texts, T the trimmed address): "rendezvous address must be
// host:port, got T", "invalid port in rendezvous address: T", "cannot
// resolve H: <resolver text>", "no addresses for H".
//
// THREADING: resolve_rendezvous may be awaited on any executor; the lookup
// runs on the resolver's own thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

namespace zelk::ffi {

struct RendezvousAddress {
  std::string host;
  asio::ip::udp::endpoint endpoint;
};

// What is to be looked up.
struct RendezvousName {
  std::string host;
  std::uint16_t port = 0;
};

// Trims Unicode white space, then reads a literal address or splits host and port.
std::expected<std::variant<RendezvousAddress, RendezvousName>, std::string> parse_rendezvous(std::string_view text);

asio::awaitable<std::expected<RendezvousAddress, std::string>> resolve_rendezvous(std::string text);

// Stable: IPv4 before IPv6, the resolver's order otherwise kept.
void sort_ipv4_first(std::vector<asio::ip::udp::endpoint>& endpoints);

// Trims Unicode white space (White_Space) from both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zelk::ffi
