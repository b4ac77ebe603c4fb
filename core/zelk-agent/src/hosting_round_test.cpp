/*
 * Exercises rendezvous resolution: literals with surrounding whitespace, names with brackets or a
 * plus port that go through lookup, and the error text for each kind of bad port; it also pins the
 * permissions debug line.
 */
#include "zelk/agent/hosting_round.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace zelk::agent {
namespace {

// Runs the coroutine on a private io_context until it finishes, then returns its result from the
// future.
AgentResult<RendezvousTarget> resolve(std::string text) {
  asio::io_context io;
  auto f = asio::co_spawn(io, resolve_rendezvous(text), asio::use_future);
  io.run();
  return f.get();
}

TEST(RendezvousAddress, LiteralsNeedNoLookup) {
  auto v4 = resolve(" 192.0.2.10:21116\t");
  ASSERT_TRUE(v4) << v4.error().full();
  EXPECT_EQ(v4->host, "192.0.2.10");
  EXPECT_EQ(v4->address, asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.10"), 21116));
  auto v6 = resolve("[2001:db8::10]:21116");
  ASSERT_TRUE(v6) << v6.error().full();
  EXPECT_EQ(v6->host, "2001:db8::10");
  EXPECT_EQ(v6->address.port(), 21116);
  // A name is never a literal, even with a valid port.
  EXPECT_EQ(literal_rendezvous("host:1"), std::nullopt);
}

TEST(RendezvousAddress, NamesAreLookedUpIPv4First) {
  // Brackets and a plus sign pass only on the lookup path; localhost must give an IPv4 address
  // first.
  for (const char* text : {"localhost:21116", "[localhost]:21116", "localhost:+21116"}) {
    auto r = resolve(text);
    ASSERT_TRUE(r) << text << ": " << r.error().full();
    EXPECT_EQ(r->host, "localhost") << text;
    EXPECT_TRUE(r->address.address().is_v4()) << text;
    EXPECT_EQ(r->address.port(), 21116) << text;
  }
}

TEST(RendezvousAddress, RefusesAddressesWithoutAGoodPort) {
  EXPECT_EQ(resolve("rendezvous.example").error().full(),
            "rendezvous address must be host:port, got rendezvous.example");
  // An empty port, a bare plus, 65536 and a port with a letter each fail the port check.
  for (const char* bad : {"rendezvous.example:", "rendezvous.example:+", "rendezvous.example:65536",
                          "rendezvous.example:2l"}) {
    EXPECT_EQ(resolve(bad).error().full(), std::string("invalid port in rendezvous address: ") + bad) << bad;
  }
}

TEST(HostingRoundLog, PermissionsInTheirDebugForm) {
  EXPECT_EQ(permissions_debug(kAgentGrant),
            "Permissions { view: true, control: true, clipboard: true, files: true, audio: false }");
}

}  // namespace
}  // namespace zelk::agent
