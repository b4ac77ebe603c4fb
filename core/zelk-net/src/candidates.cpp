/*
 * Turns interface addresses into advertised IPv4 endpoints, picks which of a peer's reported LAN
 * endpoints are worth racing, and converts and formats endpoints. interface_endpoints passes the
 * lister's result to endpoints_from_addresses. local_ip_addrs runs the same path with a
 * placeholder port and parses the addresses back. Every Endpoint conversion goes through
 * endpoint_to_socket_addr, which refuses text it cannot parse strictly. network_key and holder_key
 * build byte-string keys that group addresses by IPv4 host or by IPv6 prefix.
 */
#include "zelk/net/candidates.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zelk/base/log.hpp"

namespace zelk::net {
namespace {

constexpr std::string_view kLog = "zelk_net::peer";

bool same_ip(const asio::ip::address& a, const asio::ip::address& b) { return a == b; }

bool is_own(const asio::ip::address& ip, std::span<const asio::ip::address> own) {
  return std::any_of(own.begin(), own.end(), [&](const auto& o) { return same_ip(o, ip); });
}

}  // namespace

std::vector<Endpoint> endpoints_from_addresses(std::span<const asio::ip::address> addresses, std::uint16_t port) {
  std::vector<Endpoint> main;
  std::vector<Endpoint> loopback;
  for (const auto& a : addresses) {
    // IPv6 addresses are dropped entirely.
    if (!a.is_v4()) continue;
    const auto v4 = a.to_v4();
    const auto bytes = v4.to_bytes();
    if (bytes[0] == 169 && bytes[1] == 254) continue;
    if (v4.is_unspecified() || v4 == asio::ip::address_v4::broadcast()) continue;
    Endpoint ep{v4.to_string(), port};
    (bytes[0] == 127 ? loopback : main).push_back(std::move(ep));
  }
  if (loopback.empty()) loopback.push_back(Endpoint{"127.0.0.1", port});
  main.insert(main.end(), loopback.begin(), loopback.end());
  // std::unique removes only adjacent duplicates: [A, A] becomes [A], but [A, B, A] keeps both
  // copies of A.
  main.erase(std::unique(main.begin(), main.end()), main.end());
  return main;
}

std::vector<Endpoint> interface_endpoints(const std::optional<asio::ip::udp::endpoint>& local,
                                          const InterfaceLister& lister) {
  // With no local endpoint, or port 0, the result is empty and the lister is never called.
  if (!local || local->port() == 0) return {};
  std::vector<asio::ip::address> addresses;
  if (auto listed = lister()) {
    addresses = std::move(*listed);
  } else {
    // Enumeration failure is logged, not returned; the result is then just the loopback endpoint.
    log::warn(kLog, "could not enumerate local interfaces", {log::kv("error", listed.error())});
  }
  return endpoints_from_addresses(addresses, local->port());
}

std::vector<asio::ip::address> local_ip_addrs(const InterfaceLister& lister) {
  std::vector<asio::ip::address> out;
  // Port 1 exists only to pass the port check in interface_endpoints; it is dropped again below.
  const asio::ip::udp::endpoint any(asio::ip::address_v4::any(), 1);
  for (const auto& ep : interface_endpoints(any, lister)) {
    std::error_code ec;
    auto a = asio::ip::make_address(ep.ip, ec);
    if (!ec) out.push_back(a);
  }
  return out;
}

CandidateSet peer_lan_candidates(const std::vector<Endpoint>& peer_local, const std::optional<Endpoint>& peer_public,
                                 bool same_public_ip, std::span<const asio::ip::address> own_addresses,
                                 std::optional<std::uint16_t> own_port) {
  CandidateSet set;
  if (peer_public) set.public_addr = endpoint_to_socket_addr(*peer_public);
  // LAN candidates are raced only when both sides share a public IP, or when the peer's public
  // address is one of ours; otherwise only public_addr is filled.
  const bool worth_racing = same_public_ip || (set.public_addr && is_own(set.public_addr->address(), own_addresses));
  if (!worth_racing) {
    if (!peer_local.empty()) {
      log::debug(kLog, "skipping peer LAN candidates: different public IP",
                 {log::kv("candidates", peer_local.size())});
    }
    return set;
  }
  for (const auto& ep : peer_local) {
    auto addr = endpoint_to_socket_addr(ep);
    if (!addr || addr->port() == 0) continue;
    // Skips this device's own endpoint (own address and own port). The same address with another
    // port is kept, and so is any own address when own_port is unknown.
    if (own_port && *own_port == addr->port() && is_own(addr->address(), own_addresses)) continue;
    // The public endpoint and repeated entries are skipped, so each address appears at most once
    // and the order of peer_local is kept.
    if (set.public_addr && *addr == *set.public_addr) continue;
    if (std::find(set.lan.begin(), set.lan.end(), *addr) != set.lan.end()) continue;
    set.lan.push_back(*addr);
  }
  return set;
}

// Matches by IP only, ignoring ports; entries that do not parse never match.
bool endpoint_in_list(const asio::ip::udp::endpoint& addr, const std::vector<Endpoint>& endpoints) {
  return std::any_of(endpoints.begin(), endpoints.end(), [&](const Endpoint& ep) {
    auto a = endpoint_to_socket_addr(ep);
    return a && same_ip(a->address(), addr.address());
  });
}

std::optional<asio::ip::udp::endpoint> endpoint_to_socket_addr(const Endpoint& endpoint) {
  // The parser reads up to a NUL: text behind one would be ignored, not refused.
  if (endpoint.port > 65535 || endpoint.ip.find_first_of(std::string_view("%\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  auto ip = asio::ip::make_address(endpoint.ip, ec);
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(ip, static_cast<std::uint16_t>(endpoint.port));
}

std::string endpoint_text(const Endpoint& endpoint) { return fmt::format("{}:{}", endpoint.ip, endpoint.port); }

std::string socket_addr_text(const asio::ip::udp::endpoint& addr) {
  // IPv6 gets brackets so that the port's colon is not read as part of the address.
  if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

std::string network_key(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return network_key(asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()));
  }
  if (addr.is_v4()) {
    const auto bytes = addr.to_v4().to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  const auto bytes = addr.to_v6().to_bytes();
  // The IPv6 key is the first 8 bytes, the /64 prefix; the IPv4 key is all 4 bytes.
  return std::string(bytes.begin(), bytes.begin() + 8);
}

std::string holder_key(const asio::ip::address& addr) {
  std::string key = network_key(addr);
  // For IPv6 this keeps the /48 prefix; 4-byte IPv4 keys stay whole, and a 6-byte key never equals
  // a 4-byte one.
  if (key.size() > 6) key.resize(6);
  return key;
}

void sort_addrs_ipv4_first(std::vector<asio::ip::udp::endpoint>& addrs) {
  // stable_partition keeps the original order within each address family.
  std::stable_partition(addrs.begin(), addrs.end(), [](const auto& a) { return a.address().is_v4(); });
}

}  // namespace zelk::net
