/*
 * Turns the application's rendezvous text into a host and a UDP endpoint. parse_rendezvous trims
 * Unicode white space from both ends and first tries literal_address, which accepts only a numeric
 * IPv4 address or a bracketed IPv6 address with a plain port. Otherwise it splits at the last
 * colon into a name and a port that may carry one '+'. resolve_rendezvous returns a literal at
 * once; for a name it asks the asio resolver, puts the IPv4 answers first and takes the first one.
 */
#include "rendezvous_address.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zelk::ffi {
namespace {

// Length of the White_Space character that `s` starts or ends with, 0 if none.
std::size_t space_at_front(std::string_view s) {
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  if (s.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) return 1;
  for (auto w : kMultiByte) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  // Tries tails of one, two and three bytes, three being the longest entry in the table. A tail
  // counts only if it is exactly one space character, so text ending in a three-byte space matches
  // at n = 3.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    if (space_at_front(tail) == n) return n;
  }
  return 0;
}

std::optional<std::uint16_t> parse_port(std::string_view text, bool allow_plus) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  // Digits only, so "-1", "+" and an empty port are refused here, before from_chars runs.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A digit string too long for unsigned fails with an error code, and 70000 parses but is over
  // 65535; port 0 is accepted.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port" (numeric scope).
std::optional<asio::ip::udp::endpoint> literal_address(std::string_view t) {
  std::error_code ec;
  if (t.starts_with('[')) {
    // Needs "]:", so a bracket that is not followed directly by the port colon falls through to
    // the name path.
    auto close = t.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto inside = t.substr(1, close - 1);
    auto port = parse_port(t.substr(close + 2), false);
    if (!port) return std::nullopt;
    auto pct = inside.find('%');
    unsigned long scope = 0;
    if (pct != std::string_view::npos) {
      auto digits = inside.substr(pct + 1);
      auto [end, sec] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
      // The scope must be non-empty decimal digits that fit in 32 bits; "fe80::1%3" gives scope 3.
      if (digits.empty() || sec != std::errc() || end != digits.data() + digits.size() || scope > 0xFFFFFFFFul) {
        return std::nullopt;
      }
      inside = inside.substr(0, pct);
    }
    auto v6 = asio::ip::make_address_v6(std::string(inside), ec);
    if (ec) return std::nullopt;
    v6.scope_id(static_cast<unsigned>(scope));
    return asio::ip::udp::endpoint(v6, *port);
  }
  auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(t.substr(colon + 1), false);
  if (!port) return std::nullopt;
  auto v4 = asio::ip::make_address_v4(std::string(t.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(v4, *port);
}

// Drops the IPv6 scope from the host text only, so "[fe80::1%3]:7000" gives host "fe80::1" while
// the endpoint keeps scope 3.
std::string address_text(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    return v6.to_string();
  }
  return a.to_string();
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (auto n = space_at_front(text)) text.remove_prefix(n);
  while (auto n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::expected<std::variant<RendezvousAddress, RendezvousName>, std::string> parse_rendezvous(std::string_view text) {
  std::string t(trim_unicode_space(text));
  if (auto endpoint = literal_address(t)) return RendezvousAddress{address_text(endpoint->address()), *endpoint};
  auto colon = t.rfind(':');
  if (colon == std::string::npos) return std::unexpected("rendezvous address must be host:port, got " + t);
  auto port = parse_port(std::string_view(t).substr(colon + 1), true);
  if (!port) return std::unexpected("invalid port in rendezvous address: " + t);
  std::string_view host = std::string_view(t).substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return RendezvousName{std::string(host), *port};
}

void sort_ipv4_first(std::vector<asio::ip::udp::endpoint>& endpoints) {
  std::stable_sort(endpoints.begin(), endpoints.end(), [](const auto& a, const auto& b) {
    // True only when a is IPv4 and b is not, so every IPv4 answer comes before every IPv6 one.
    return a.address().is_v4() && !b.address().is_v4();
  });
}

asio::awaitable<std::expected<RendezvousAddress, std::string>> resolve_rendezvous(std::string text) {
  auto parsed = parse_rendezvous(text);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (auto* literal = std::get_if<RendezvousAddress>(&*parsed)) co_return std::move(*literal);
  auto name = std::get<RendezvousName>(std::move(*parsed));
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple hands back a failed lookup as an error code instead of throwing it.
  auto [ec, results] = co_await resolver.async_resolve(name.host, std::to_string(name.port),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected("cannot resolve " + name.host + ": " + ec.message());
  std::vector<asio::ip::udp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  sort_ipv4_first(endpoints);
  // Checked after sorting, so front() is never called on an empty list.
  if (endpoints.empty()) co_return std::unexpected("no addresses for " + name.host);
  co_return RendezvousAddress{name.host, endpoints.front()};
}

}  // namespace zelk::ffi
