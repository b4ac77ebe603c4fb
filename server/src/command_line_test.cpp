/*
 * Drives parse_command_line through a helper that adds the program name. One test sets every
 * option and checks the converted values: seconds to milliseconds, and COUNT/SECONDS to a burst
 * and a per-second rate. Another checks the --help exit, and a parameterised suite feeds bad
 * arguments. Each bad case must give exit code 2, the "zelk-rendezvous: error: " prefix and a
 * mention of the option at fault.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

namespace zelk::rendezvous {
namespace {

using namespace std::chrono_literals;

// Takes args by value so the c_str pointers stay valid for the whole call. The name is inserted
// first because CLI11 treats argv[0] as the program, not as an option.
std::expected<ServerConfig, CommandLineExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "zelk-rendezvous");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// The first parse covers the seconds conversions, e.g. 0.25 gives 250 ms and 1.5 gives 1500 ms,
// along with the addresses and counts.
TEST(CommandLine, ReadsEveryOption) {
  auto config = parse({"--listen", "[::1]:0", "--relay-listen", "127.0.0.1:9001", "--relay-public",
                       "relay.example.net:443", "--data", "/tmp/x", "--keepalive-timeout", "0.25",
                       "--relay-offer-ttl", "5", "--relay-wait", "1.5", "--relay-partner-wait", "7", "--relay-silence", "0.4",
                       "--relay-max-sessions", "9", "--max-clients", "12", "--log", "debug"});
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->listen, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
  EXPECT_EQ(config->relay_listen, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9001));
  EXPECT_EQ(config->relay_public, "relay.example.net:443");
  EXPECT_EQ(config->data_dir, "/tmp/x");
  EXPECT_EQ(config->timeouts.keepalive, 250ms);
  EXPECT_EQ(config->timeouts.relay_offer, 5s);
  EXPECT_EQ(config->timeouts.relay_wait, 1500ms);
  EXPECT_EQ(config->timeouts.relay_partner_wait, 7s);
  EXPECT_EQ(config->timeouts.relay_silence, 400ms);
  EXPECT_EQ(config->limits.relay_sessions, 9u);
  EXPECT_EQ(config->limits.clients, 12u);
  // With keepalive at 250 ms, delivery is capped at 250 / 2 = 125 ms; the check is LE because the
  // built-in delivery may already be lower.
  EXPECT_LE(config->timeouts.delivery, 125ms);  // never longer than half the silence limit
  EXPECT_EQ(config->log_filter, "debug");

  // The second parse covers the limits. The expected rates are COUNT/SECONDS: 20/4 gives 5, 5/10
  // gives 0.5, 6/3 gives 2, 4/8 gives 0.5 and 2/0.5 gives 4.
  auto limits = parse({"--threads", "3", "--address-connections", "20/4", "--retry-above", "0", "--device-connects",
                       "5/10", "--target-connects", "6/3", "--target-network-connects", "4/8", "--network-new-devices", "2/0.5", "--devices-per-connection",
                       "2", "--relay-sessions-per-device", "1", "--relay-waiting-per-network", "3",
                       "--relay-memory", "64"});
  ASSERT_TRUE(limits) << limits.error().text;
  EXPECT_EQ(limits->threads, 3u);
  // EXPECT_DOUBLE_EQ allows a few ULPs, since per_second is a quotient.
  const auto rate_is = [](const TokenRate& r, double burst, double per_second) {
    EXPECT_DOUBLE_EQ(r.burst, burst);
    EXPECT_DOUBLE_EQ(r.per_second, per_second);
  };
  rate_is(limits->limits.connections_per_network, 20, 5);
  rate_is(limits->limits.connects_per_device, 5, 0.5);
  rate_is(limits->limits.connects_per_target, 6, 2);
  rate_is(limits->limits.connects_per_target_network, 4, 0.5);
  rate_is(limits->limits.new_devices_per_network, 2, 4);
  EXPECT_EQ(limits->limits.retry_above_handshakes, 0u);
  EXPECT_EQ(limits->limits.devices_per_connection, 2u);
  EXPECT_EQ(limits->limits.relay_sessions_per_device, 1u);
  EXPECT_EQ(limits->limits.relay_waiting_per_network, 3u);
  EXPECT_EQ(limits->limits.relay_memory, 64u * 1024 * 1024);

  // With only --no-relay, every other option keeps its default and relay_listen comes back empty.
  auto defaults = parse({"--no-relay"});
  ASSERT_TRUE(defaults);
  // The limits' defaults survive their way through the option texts.
  const Limits built_in;
  rate_is(defaults->limits.connections_per_network, built_in.connections_per_network.burst,
          built_in.connections_per_network.per_second);
  rate_is(defaults->limits.new_devices_per_network, built_in.new_devices_per_network.burst,
          built_in.new_devices_per_network.per_second);
  rate_is(defaults->limits.connects_per_device, built_in.connects_per_device.burst,
          built_in.connects_per_device.per_second);
  rate_is(defaults->limits.connects_per_target, built_in.connects_per_target.burst,
          built_in.connects_per_target.per_second);
  rate_is(defaults->limits.connects_per_target_network, built_in.connects_per_target_network.burst,
          built_in.connects_per_target_network.per_second);
  EXPECT_EQ(defaults->limits.retry_above_handshakes, built_in.retry_above_handshakes);
  EXPECT_EQ(defaults->listen.port(), 21116);  // the port the app and the agent dial by default
  EXPECT_FALSE(defaults->relay_listen);
  // Holds whatever HOME and XDG_STATE_HOME are, since default_data_dir always returns some path.
  EXPECT_FALSE(defaults->data_dir.empty());
}

// --help is reported through the error channel with code 0, and its text must name the options.
TEST(CommandLine, HelpExitsZeroWithUsage) {
  auto help = parse({"--help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().code, 0);
  EXPECT_NE(help.error().text.find("--relay-public"), std::string::npos);
}

// PrintTo lets googletest label each failing case by its argument line instead of a byte dump.
struct BadCase {
  std::vector<std::string> args;
  std::string mentions;

  friend void PrintTo(const BadCase& c, std::ostream* os) {
    for (std::size_t i = 0; i < c.args.size(); ++i) *os << (i ? " " : "") << c.args[i];
  }
};

class CommandLineErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(CommandLineErrors, ExitTwoNamingTheProblem) {
  auto r = parse(GetParam().args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 2);
  EXPECT_NE(r.error().text.find(GetParam().mentions), std::string::npos) << r.error().text;
  EXPECT_TRUE(r.error().text.starts_with("zelk-rendezvous: error: ")) << r.error().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineErrors,
    ::testing::Values(BadCase{{"--listen", "localhost:7700"}, "--listen"},
                      BadCase{{"--listen", "::1:7700"}, "--listen"},
                      BadCase{{"--listen", "1.2.3.4:65536"}, "--listen"},
                      BadCase{{"--listen", "1.2.3.4"}, "--listen"},
                      BadCase{{"--relay-listen", "[1.2.3.4]:5"}, "--relay-listen"},
                      BadCase{{"--relay-public", "relay:0"}, "--relay-public"},
                      BadCase{{"--relay-public", "re lay:80"}, "--relay-public"},
                      BadCase{{"--relay-public", "relay:80", "--no-relay"}, "--no-relay"},
                      BadCase{{"--keepalive-timeout", "0"}, "--keepalive-timeout"},
                      BadCase{{"--relay-wait", "nan"}, "--relay-wait"},
                      BadCase{{"--relay-offer-ttl", "-3"}, "--relay-offer-ttl"},
                      BadCase{{"--keepalive-timeout", "soon"}, "keepalive-timeout"},
                      BadCase{{"--data", ""}, "--data"},
                      BadCase{{"--relay-max-sessions", "0"}, "--relay-max-sessions"},
                      BadCase{{"--relay-max-sessions", "-1"}, "--relay-max-sessions"},
                      BadCase{{"--max-clients", "0"}, "--max-clients"},
                      BadCase{{"--threads", "65"}, "--threads"},
                      BadCase{{"--retry-above", "-1"}, "--retry-above"},
                      BadCase{{"--address-connections", "10"}, "--address-connections"},
                      BadCase{{"--address-connections", "0/10"}, "--address-connections"},
                      BadCase{{"--address-connections", "10/0"}, "--address-connections"},
                      BadCase{{"--device-connects", "5/x"}, "--device-connects"},
                      BadCase{{"--target-network-connects", "0/1"}, "--target-network-connects"},
                      BadCase{{"--network-new-devices", "nan/1"}, "--network-new-devices"},
                      BadCase{{"--devices-per-connection", "0"}, "--devices-per-connection"},
                      BadCase{{"--relay-memory", "0"}, "--relay-memory"},
                      BadCase{{"--relay-waiting-per-network", "0"}, "--relay-waiting-per-network"},
                      BadCase{{"--relay-partner-wait", "-1"}, "--relay-partner-wait"},
                      BadCase{{"--bogus"}, "--bogus"},
                      BadCase{{"stray"}, "stray"}));

}  // namespace
}  // namespace zelk::rendezvous
