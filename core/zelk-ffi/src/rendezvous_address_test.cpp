/*
 * Checks literal and name parsing with their error texts, a real lookup of localhost, and the
 * IPv4-first ordering.
 */
#include "rendezvous_address.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace zelk::ffi {
namespace {

// Renders a parse result as one line: "literal" with host text, address and port; "lookup" with
// host and port; or "error:" with the message.
std::string parsed(std::string_view text) {
  auto r = parse_rendezvous(text);
  if (!r) return "error: " + r.error();
  if (auto* a = std::get_if<RendezvousAddress>(&*r)) {
    return "literal " + a->host + " " + a->endpoint.address().to_string() + " " + std::to_string(a->endpoint.port());
  }
  auto& n = std::get<RendezvousName>(*r);
  return "lookup " + n.host + " " + std::to_string(n.port);
}

TEST(RendezvousAddress, LiteralsNamesAndTheirErrors) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Covers tab and Unicode spaces at both ends, an IPv6 address whose host text comes out
  // compressed, and ports that are missing, too large, negative or a bare '+'.
  for (const auto& c : std::vector<Case>{
           {"  192.0.2.10:7000\t", "literal 192.0.2.10 192.0.2.10 7000"},
           {"[2001:db8:0:0:0:0:0:1]:7000", "literal 2001:db8::1 2001:db8::1 7000"},
           {"\u00a0rv.example.org:7700\u3000", "lookup rv.example.org 7700"},
           {"rv.example.org:+7000", "lookup rv.example.org 7000"},
           {"[rv.example.org]:7000", "lookup rv.example.org 7000"},
           {"192.0.2.10", "error: rendezvous address must be host:port, got 192.0.2.10"},
           {"rv.example.org:", "error: invalid port in rendezvous address: rv.example.org:"},
           {"rv.example.org:70000", "error: invalid port in rendezvous address: rv.example.org:70000"},
           {"rv.example.org:-1", "error: invalid port in rendezvous address: rv.example.org:-1"},
           {"rv.example.org:+", "error: invalid port in rendezvous address: rv.example.org:+"},
       }) {
    EXPECT_EQ(parsed(c.text), c.expected) << c.text;
  }
  auto scoped = parse_rendezvous("[fe80::1%3]:7000");
  ASSERT_TRUE(scoped);
  const auto& endpoint = std::get<RendezvousAddress>(*scoped).endpoint;
  // The scope survives on the endpoint even though the host text drops it.
  EXPECT_EQ(endpoint.address().to_v6().scope_id(), 3u);
}

TEST(RendezvousAddress, NamesAreLookedUpAndIPv4Wins) {
  asio::io_context io;
  std::optional<std::expected<RendezvousAddress, std::string>> got;
  // Runs the coroutine to completion on a local io_context; got stays empty if no answer arrives.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await resolve_rendezvous(" localhost:+7000 "); },
                 asio::detached);
  io.run();
  ASSERT_TRUE(got && *got) << (got ? got->error() : "no answer");
  EXPECT_EQ((*got)->host, "localhost");
  EXPECT_EQ((*got)->endpoint, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 7000));
}

TEST(RendezvousAddress, IPv4AnswersComeFirstInTheResolversOrder) {
  using asio::ip::make_address;
  using asio::ip::udp;
  // The families are interleaved so the checks below show that each family keeps its relative
  // order.
  std::vector<udp::endpoint> e = {{make_address("2001:db8::1"), 1}, {make_address("192.0.2.2"), 1},
                                  {make_address("2001:db8::2"), 1}, {make_address("192.0.2.1"), 1}};
  sort_ipv4_first(e);
  EXPECT_EQ(e[0].address().to_string(), "192.0.2.2");
  EXPECT_EQ(e[1].address().to_string(), "192.0.2.1");
  EXPECT_EQ(e[2].address().to_string(), "2001:db8::1");
  EXPECT_EQ(e[3].address().to_string(), "2001:db8::2");
}

}  // namespace
}  // namespace zelk::ffi
