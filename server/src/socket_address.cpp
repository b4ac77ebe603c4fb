/*
 * Parses and formats the text forms of UDP endpoints. `split` divides text into host and port by
 * brackets or a single colon, and the callers then check each part: `parse_socket_address` takes
 * only IP literals whose family matches the bracketing, while `is_host_port` also takes names.
 * Formatting and wire conversion both go through `unmapped`, so IPv4-mapped peers read as IPv4.
 */
#include "socket_address.hpp"

#include <charconv>

namespace zelk::rendezvous {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  // With at most five digits, `from_chars` cannot overflow `unsigned`, but "65536" still fits, so
  // the range check below is needed.
  if (text.empty() || text.size() > 5) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `end` must reach the text's end, so "80x" is refused even though 80 parses.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

struct HostPort {
  std::string_view host;  // without brackets
  std::string_view port;
  bool bracketed = false;
};

std::optional<HostPort> split(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // The character after ']' must be ':', so "[::1]" and "[::1]x80" fail; an empty port after
    // "]:" fails later in `parse_port`.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return HostPort{text.substr(1, close - 1), text.substr(close + 2), true};
  }
  const auto colon = text.find(':');
  // A second colon means an IPv6 literal without brackets: ambiguous, refused.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  // An empty host (":80") passes here; `make_address` or `is_host_name` rejects it afterwards.
  return HostPort{text.substr(0, colon), text.substr(colon + 1), false};
}

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  // Only the first character is checked against '-' and '.'.
  return host.front() != '-' && host.front() != '.';
}

}  // namespace

asio::ip::address unmapped(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  const auto parts = split(text);
  if (!parts) return std::nullopt;
  const auto port = parse_port(parts->port);
  if (!port) return std::nullopt;
  asio::error_code ec;
  const auto addr = asio::ip::make_address(std::string(parts->host), ec);
  if (ec || addr.is_v6() != parts->bracketed) return std::nullopt;
  return asio::ip::udp::endpoint(addr, *port);
}

bool is_host_port(std::string_view text) {
  const auto parts = split(text);
  if (!parts) return false;
  const auto port = parse_port(parts->port);
  // Port 0 is refused here, unlike in `parse_socket_address`.
  if (!port || *port == 0) return false;
  if (parts->bracketed) {
    asio::error_code ec;
    const auto addr = asio::ip::make_address(std::string(parts->host), ec);
    return !ec && addr.is_v6();
  }
  return is_host_name(parts->host);
}

std::string format_socket_address(const asio::ip::udp::endpoint& ep) {
  const auto addr = unmapped(ep.address());
  // Brackets keep the port's colon unambiguous, so `split` can read the text back.
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

zelk::net::Endpoint to_wire_endpoint(const asio::ip::udp::endpoint& ep) {
  return zelk::net::Endpoint{unmapped(ep.address()).to_string(), ep.port()};
}

}  // namespace zelk::rendezvous
