/*
 * Turns a relay address string into a UDP destination and opens a QUIC connection to the relay
 * that begins with an admission message. parse_relay_addr first tries a literal IP and port;
 * anything else becomes a host name and port that connect_relay resolves, preferring IPv4 results.
 * After connecting, connect_relay opens one bidirectional stream, writes the encoded hint on it
 * and finishes the sending side before returning the connection.
 */
#include "zelk/net/relay.hpp"

#include <charconv>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zelk/base/log.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/net/tls.hpp"

namespace zelk::net {
namespace {

constexpr std::string_view kLog = "zelk_net::relay";

// Accepts only literal addresses: "[v6]:port" with brackets, or IPv4 "a.b.c.d:port" split at the
// last colon. Host names fail the address parse and yield nullopt, leaving the caller to treat the
// text as host:port.
std::optional<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text) {
  std::error_code ec;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    const auto port_text = text.substr(close + 2);
    std::uint16_t port = 0;
    // from_chars into uint16_t rejects a port above 65535 as out of range; the end-pointer check
    // rejects trailing text such as "443x".
    auto [p, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (err != std::errc() || p != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
    return asio::ip::udp::endpoint(ip, port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  const auto port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  auto [p, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (err != std::errc() || p != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
  return asio::ip::udp::endpoint(ip, port);
}

}  // namespace

std::expected<RelayTarget, NetError> parse_relay_addr(std::string_view relay_addr) {
  // A literal address wins; only text that is not one falls through to the host:port form.
  if (auto direct = parse_socket_addr(relay_addr)) return RelayTarget(*direct);
  const auto colon = relay_addr.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(NetError::addr(std::string(relay_addr)));
  std::string_view port_text = relay_addr.substr(colon + 1);
  // from_chars does not accept a leading '+', so it is removed here: "relay.example:+443" parses
  // as port 443.
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  std::uint32_t port = 0;
  auto [p, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsed into 32 bits so that a number such as 70000 parses and then fails the explicit 65535
  // bound instead of being rejected as out of range.
  if (port_text.empty() || err != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(NetError::addr(std::string(relay_addr)));
  }
  // Brackets at either end of the host are stripped below, so "[relay.example]:443" gives host
  // "relay.example" and port 443.
  std::string_view host = relay_addr.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return RelayTarget(RelayHostPort{std::string(host), static_cast<std::uint16_t>(port)});
}

asio::awaitable<zelk::Result<std::shared_ptr<QuicConnection>>> connect_relay(std::shared_ptr<QuicEndpoint> endpoint,
                                                                             RelayHint hint) {
  auto target = parse_relay_addr(hint.relay_addr);
  if (!target) co_return zelk::fail(std::move(target.error()));
  asio::ip::udp::endpoint addr;
  if (const auto* direct = std::get_if<asio::ip::udp::endpoint>(&*target)) {
    addr = *direct;
  } else {
    const auto& hp = std::get<RelayHostPort>(*target);
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(hp.host, std::to_string(hp.port),
                                                         asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(Error::text("cannot resolve relay " + hint.relay_addr + ": " + ec.message()));
    std::vector<asio::ip::udp::endpoint> found;
    for (const auto& r : results) found.push_back(r.endpoint());
    // After sort_addrs_ipv4_first only the front result is tried; a lookup that found nothing is
    // reported as an address error.
    sort_addrs_ipv4_first(found);
    if (found.empty()) co_return zelk::fail(NetError::addr(hint.relay_addr));
    addr = found.front();
  }

  // The connection uses kPeerServerName as its server name, not the host name that was resolved.
  auto conn = co_await endpoint->connect(addr, std::string(kPeerServerName));
  if (!conn) co_return std::unexpected(conn.error());
  auto stream = co_await (*conn)->open_bi();
  if (!stream) co_return zelk::fail(std::move(stream.error()));
  Bytes admission = encode_relay_admission(hint);
  if (auto w = co_await stream->send->write(std::move(admission)); !w) co_return zelk::fail(std::move(w.error()));
  // Finishing the send side ends the admission on the stream; a failed write or finish returns
  // that error instead of the connection.
  if (auto f = co_await stream->send->finish(); !f) co_return zelk::fail(std::move(f.error()));
  log::debug(kLog, "relay admission sent", {log::kv("relay", hint.relay_addr)});
  co_return std::move(*conn);
}

}  // namespace zelk::net
