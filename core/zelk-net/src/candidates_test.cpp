/*
 * Table-driven checks of the candidate helpers: building endpoint lists from interface addresses,
 * choosing LAN candidates against own addresses and a public endpoint, strict endpoint parsing,
 * text formatting, and network and holder keys. Interface listers are lambdas that return a fixed
 * or failing result, so only the last check of the second test touches real interfaces.
 */
#include "zelk/net/candidates.hpp"

#include <gtest/gtest.h>

#include "zelk/net/rendezvous_client.hpp"

namespace zelk::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

std::vector<asio::ip::address> addrs(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::address> out;
  for (const char* t : texts) out.push_back(make_address(t));
  return out;
}

// Expectations compare "ip:port" strings produced by format_endpoint_list.
std::vector<std::string> texts(const std::vector<Endpoint>& eps) { return format_endpoint_list(eps); }

udp::endpoint sa(const char* ip, std::uint16_t port) { return udp::endpoint(make_address(ip), port); }

TEST(InterfaceEndpoints, KeepsUsableIpv4AddressesWithLoopbackLast) {
  struct Case {
    std::vector<asio::ip::address> interfaces;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {addrs({"192.168.1.20", "169.254.3.4", "127.0.0.1", "fe80::1"}), {"192.168.1.20:50000", "127.0.0.1:50000"}},
      {addrs({"10.0.0.5"}), {"10.0.0.5:50000", "127.0.0.1:50000"}},
      {addrs({"127.0.0.5", "10.0.0.5"}), {"10.0.0.5:50000", "127.0.0.5:50000"}},
      {addrs({"0.0.0.0", "255.255.255.255", "::1"}), {"127.0.0.1:50000"}},
      {addrs({"192.168.1.20", "192.168.1.20"}), {"192.168.1.20:50000", "127.0.0.1:50000"}},
      {addrs({"192.168.1.20", "10.0.0.5", "192.168.1.20"}),
       {"192.168.1.20:50000", "10.0.0.5:50000", "192.168.1.20:50000", "127.0.0.1:50000"}},
      {{}, {"127.0.0.1:50000"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(endpoints_from_addresses(c.interfaces, 50000)), c.expected);
  }
}

TEST(InterfaceEndpoints, NeedsAKnownPortAndSurvivesAFailingEnumeration) {
  const InterfaceLister fixed = [] { return std::expected<std::vector<asio::ip::address>, std::string>(addrs({"10.1.2.3"})); };
  const InterfaceLister failing = [] {
    return std::expected<std::vector<asio::ip::address>, std::string>(std::unexpect, "no permission");
  };
  EXPECT_TRUE(interface_endpoints(std::nullopt, fixed).empty());
  // Port 0 yields nothing even though the lister would supply an address.
  EXPECT_TRUE(interface_endpoints(sa("0.0.0.0", 0), fixed).empty());
  EXPECT_EQ(texts(interface_endpoints(sa("0.0.0.0", 4000), fixed)),
            (std::vector<std::string>{"10.1.2.3:4000", "127.0.0.1:4000"}));
  // A failing lister leaves only the added loopback endpoint.
  EXPECT_EQ(texts(interface_endpoints(sa("0.0.0.0", 4000), failing)), (std::vector<std::string>{"127.0.0.1:4000"}));
  // local_ip_addrs returns the same addresses without ports, loopback included.
  EXPECT_EQ(local_ip_addrs(fixed), addrs({"10.1.2.3", "127.0.0.1"}));

  // The real enumeration always yields at least a loopback address.
  const auto real = local_ip_addrs();
  ASSERT_FALSE(real.empty());
  // Loopback is last because endpoints_from_addresses appends loopback entries after all others.
  EXPECT_TRUE(real.back().is_loopback());
}

TEST(PeerLanCandidates, RacesOnlyOnTheSameNetworkAndSkipsUselessEntries) {
  const auto own = addrs({"192.168.1.5", "127.0.0.1"});
  const std::vector<Endpoint> peer_local{
      {"192.168.1.20", 6000},  // raced
      {"192.168.1.21", 0},     // port 0
      {"192.168.1.5", 5000},   // this device itself (own address and port)
      {"192.168.1.5", 5001},   // own address, other port: another engine here
      {"not-an-ip", 6000},     // does not convert
      {"192.168.1.22", 70000}, // port out of range
      {"203.0.113.7", 6000},   // equals the public endpoint
      {"192.168.1.20", 6000},  // duplicate
      {"fe80::1", 6000},       // IPv6 is fine when it converts
  };
  const Endpoint pub{"203.0.113.7", 6000};
  struct Case {
    bool same_public_ip;
    std::optional<Endpoint> pub;
    std::vector<udp::endpoint> expected;
  };
  // The entries that survive filtering when racing is on: port 0, own endpoint, bad text,
  // out-of-range port, the public endpoint and the repeat are all dropped.
  const std::vector<udp::endpoint> all{sa("192.168.1.20", 6000), sa("192.168.1.5", 5001), sa("fe80::1", 6000)};
  const std::vector<Case> cases{
      {true, pub, all},
      // Behind another NAT: nothing to race, even though the peer sent endpoints.
      {false, pub, {}},
      {false, std::nullopt, {}},
      // The peer's public address is one of ours: it is on our network after all.
      {false, Endpoint{"192.168.1.5", 7000}, {sa("192.168.1.20", 6000), sa("192.168.1.5", 5001), sa("203.0.113.7", 6000), sa("fe80::1", 6000)}},
  };
  for (const auto& c : cases) {
    const auto set = peer_lan_candidates(peer_local, c.pub, c.same_public_ip, own, 5000);
    EXPECT_EQ(set.lan, c.expected);
    // public_addr is filled whether or not LAN racing happens.
    EXPECT_EQ(set.public_addr, c.pub ? endpoint_to_socket_addr(*c.pub) : std::nullopt);
  }
  // Without a known own port, an entry at our own address is raced.
  const auto unknown_port = peer_lan_candidates({{"192.168.1.5", 5000}}, std::nullopt, true, own, std::nullopt);
  // With own_port unset, the own-endpoint skip cannot apply, so the device's own address is raced.
  EXPECT_EQ(unknown_port.lan, (std::vector<udp::endpoint>{sa("192.168.1.5", 5000)}));
  // A public endpoint that does not convert is absent.
  EXPECT_FALSE(peer_lan_candidates({}, Endpoint{"bogus", 1}, true, own, 5000).public_addr.has_value());
}

TEST(EndpointConversion, ParsesAddressesAndMatchesByIpOnly) {
  EXPECT_EQ(endpoint_to_socket_addr({"192.0.2.10", 50123}), sa("192.0.2.10", 50123));
  EXPECT_EQ(endpoint_to_socket_addr({"::1", 5}), sa("::1", 5));
  // In order, these fail on: port overflow, a host name, an IPv6 scope id, empty text, a short
  // dotted form, and an embedded NUL.
  const std::vector<Endpoint> bad_endpoints{{"192.0.2.10", 70000}, {"host.example", 1}, {"fe80::1%eth0", 1}, {"", 1},
                                            {"1.2.3", 1}, {std::string("10.0.0.1\0junk", 13), 1}};
  for (const Endpoint& bad : bad_endpoints) {
    EXPECT_FALSE(endpoint_to_socket_addr(bad).has_value()) << bad.ip << ":" << bad.port;
  }

  // The ports differ, yet this matches, because only the IP is compared.
  EXPECT_TRUE(endpoint_in_list(sa("192.168.1.20", 6000), {{"192.168.1.20", 5000}}));
  EXPECT_FALSE(endpoint_in_list(sa("192.168.1.20", 6000), {{"::1", 6000}}));
  EXPECT_FALSE(endpoint_in_list(sa("192.168.1.20", 6000), {}));
  EXPECT_TRUE(endpoint_in_list(sa("192.168.1.20", 6000), {{"junk", 1}, {"192.168.1.20", 1}}));

  // format_endpoint_list does not bracket IPv6, unlike socket_addr_text below.
  EXPECT_EQ(format_endpoint_list({{"192.0.2.10", 50123}, {"fe80::1", 5}}),
            (std::vector<std::string>{"192.0.2.10:50123", "fe80::1:5"}));
  EXPECT_EQ(socket_addr_text(sa("::1", 443)), "[::1]:443");

  std::vector<udp::endpoint> mixed{sa("::1", 1), sa("10.0.0.1", 2), sa("::2", 3), sa("10.0.0.2", 4)};
  sort_addrs_ipv4_first(mixed);
  // IPv4 entries move to the front; each family keeps its relative order.
  EXPECT_EQ(mixed, (std::vector<udp::endpoint>{sa("10.0.0.1", 2), sa("10.0.0.2", 4), sa("::1", 1), sa("::2", 3)}));
}

TEST(NetworkKeys, AHouseholdsIpv6SubnetsWeighAsOneHolder) {
  const auto net = [](const char* ip) { return network_key(make_address(ip)); };
  const auto holder = [](const char* ip) { return holder_key(make_address(ip)); };
  EXPECT_EQ(net("198.18.0.1"), net("::ffff:198.18.0.1"));
  EXPECT_NE(net("198.18.0.1"), net("198.18.0.2"));
  EXPECT_EQ(holder("198.18.0.1"), net("198.18.0.1"));
  EXPECT_EQ(holder("::ffff:198.18.0.1"), net("198.18.0.1"));

  // Two /64s of one /56, and of one /48: two networks, one holder.
  EXPECT_NE(net("2001:db8:1:100::1"), net("2001:db8:1:1ff::1"));
  // Both addresses share the 48-bit prefix 2001:db8:1, so their holder keys match, while the
  // differing fourth group splits their /64 network keys.
  EXPECT_EQ(holder("2001:db8:1:100::1"), holder("2001:db8:1:1ff::1"));
  EXPECT_EQ(holder("2001:db8:1:100::1"), holder("2001:db8:1:ffff::1"));
  // The third group differs, so these fall in different /48s.
  EXPECT_NE(holder("2001:db8:1::1"), holder("2001:db8:2::1"));
  // An IPv6 holder never stands for an IPv4 address.
  EXPECT_NE(holder("::102:304"), holder("1.2.3.4"));
}

}  // namespace
}  // namespace zelk::net
