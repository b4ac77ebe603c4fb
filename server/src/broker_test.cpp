/*
 * Tests the broker. A parameterised table checks that same_public_ip ignores ports and treats an
 * IPv4-mapped IPv6 address as its IPv4. Two cases drive broker(), one with a relay and one
 * without. The relay case checks that each side receives the other's public endpoint, key and LAN
 * candidates, and that both sides get one identical hint. It also checks that the offer registered
 * for that hint admits either leg's token and key with the expected parties.
 */
#include "broker.hpp"

#include <gtest/gtest.h>

#include "socket_address.hpp"

namespace zelk::rendezvous {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;

struct IpCase {
  std::string a;
  std::string b;
  bool same;

  // Lets gtest name each parameterised case by its two addresses and the expected answer.
  friend void PrintTo(const IpCase& c, std::ostream* os) { *os << c.a << (c.same ? " is " : " is not ") << c.b; }
};

class SamePublicIp : public ::testing::TestWithParam<IpCase> {};

TEST_P(SamePublicIp, ComparesAddressesNotPorts) {
  const auto& c = GetParam();
  // Ports 1000 and 2000 differ in every case, so only the addresses decide the result.
  EXPECT_EQ(same_public_ip(udp::endpoint(make_address(c.a), 1000), udp::endpoint(make_address(c.b), 2000)), c.same);
}

INSTANTIATE_TEST_SUITE_P(Cases, SamePublicIp,
                         ::testing::Values(IpCase{"198.51.100.7", "198.51.100.7", true},
                                           IpCase{"198.51.100.7", "::ffff:198.51.100.7", true},
                                           IpCase{"198.51.100.7", "198.51.100.8", false},
                                           IpCase{"2001:db8::1", "2001:db8::1", true},
                                           IpCase{"2001:db8::1", "2001:db8::2", false}));

TEST(Broker, EachSideLearnsTheOtherAndBothGetOneAdmittableRelayHint) {
  auto offers = std::make_shared<RelayOffers>();
  Broker broker("relay.example:7701", offers, 60s);
  const Party viewer{udp::endpoint(make_address("::ffff:203.0.113.5"), 4000), {1, 1}, {{"192.168.1.5", 4000}},
                     "111111111"};
  const Party host{udp::endpoint(make_address("198.51.100.9"), 5000), {2, 2}, {{"10.0.0.9", 5000}, {"127.0.0.1", 5000}},
                   "222222222"};
  const auto now = RelayOffers::Clock::now();
  const auto b = broker.broker(viewer, host, now);

  EXPECT_EQ(b.to_host.viewer_endpoint, (zelk::net::Endpoint{"203.0.113.5", 4000}));
  EXPECT_EQ(b.to_host.viewer_pub_key, viewer.pub_key);
  EXPECT_EQ(b.to_host.peer_local_endpoints, viewer.local_endpoints);
  EXPECT_TRUE(b.to_viewer.ok);
  EXPECT_EQ(b.to_viewer.peer_endpoint, (zelk::net::Endpoint{"198.51.100.9", 5000}));
  EXPECT_EQ(b.to_viewer.peer_pub_key, host.pub_key);
  EXPECT_EQ(b.to_viewer.peer_local_endpoints, host.local_endpoints);
  EXPECT_FALSE(b.to_viewer.same_public_ip);
  EXPECT_FALSE(b.to_host.same_public_ip);

  ASSERT_TRUE(b.to_viewer.relay && b.to_host.relay);
  EXPECT_EQ(*b.to_viewer.relay, *b.to_host.relay);
  EXPECT_EQ(b.to_viewer.relay->relay_addr, "relay.example:7701");
  EXPECT_EQ(b.to_viewer.relay->token.size(), 16u);
  // Each device with the network it reached the server from.
  const RelayParties parties{"111111111", "222222222", network_key(make_address("203.0.113.5")),
                             network_key(make_address("198.51.100.9"))};
  // Both admits use the same now, so the offer lets in the viewer's leg and the host's leg alike.
  // The parties must match the set built from the unmapped addresses, even though broker() was
  // handed the mapped viewer endpoint.
  EXPECT_EQ(offers->admit(b.to_viewer.relay->token, b.to_viewer.relay->session_key, now), parties);
  EXPECT_EQ(offers->admit(b.to_host.relay->token, b.to_host.relay->session_key, now), parties);

  // A second brokering of the same pair is a different relay session.
  const auto again = broker.broker(viewer, host, now);
  // Every brokering draws a fresh token and key, so two brokerings of one pair share neither.
  EXPECT_NE(again.to_viewer.relay->token, b.to_viewer.relay->token);
  EXPECT_NE(again.to_viewer.relay->session_key, b.to_viewer.relay->session_key);
}

TEST(Broker, WithoutARelayNoHintIsOffered) {
  // No relay text and a null offers table, so offer_relay returns before it would use the table.
  Broker broker(std::nullopt, nullptr, 60s);
  const Party side{udp::endpoint(make_address("198.51.100.9"), 5000), {2}, {}, "333333333"};
  // The same party on both sides, so same_public_ip is true even without a relay.
  const auto b = broker.broker(side, side, RelayOffers::Clock::now());
  EXPECT_FALSE(b.to_host.relay);
  EXPECT_FALSE(b.to_viewer.relay);
  EXPECT_TRUE(b.to_viewer.same_public_ip);
}

}  // namespace
}  // namespace zelk::rendezvous
