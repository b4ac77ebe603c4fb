#include "command_line.hpp"

#include <cmath>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "socket_address.hpp"

namespace zelk::rendezvous {
namespace {

constexpr double kMaxSeconds = 86'400;
constexpr std::int64_t kMaxRelaySessions = 1'000'000;
constexpr std::int64_t kMaxClients = 100'000'000;

std::expected<std::chrono::milliseconds, std::string> seconds_option(const char* name, double value) {
  if (!std::isfinite(value) || value <= 0 || value > kMaxSeconds) {
    return std::unexpected(std::string(name) + ": expected seconds between 0 and 86400, got " + std::to_string(value));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(value * 1000.0)));
}

CommandLineExit usage_error(const std::string& what) {
  return CommandLineExit{2, "zelk-rendezvous: error: " + what + "\nRun with --help for more information.\n"};
}

}  // namespace

std::string default_data_dir() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return std::string(xdg) + "/zelk-rendezvous";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/zelk-rendezvous";
  return "zelk-rendezvous-data";
}

std::expected<ServerConfig, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Rendezvous and relay server for Brevane devices: registers devices under their PC IDs,\n"
               "brokers connections between them and relays sessions that cannot link directly.",
               "zelk-rendezvous"};
  std::string listen = "0.0.0.0:21116";
  std::string relay_listen = "0.0.0.0:7701";
  std::string relay_public;
  std::string data = default_data_dir();
  std::string log_filter;
  bool no_relay = false;
  double keepalive = 15;
  double offer_ttl = 60;
  double relay_wait = 30;
  // Signed: an unsigned option would take "-1" as a huge number.
  std::int64_t relay_sessions = static_cast<std::int64_t>(Limits{}.relay_sessions);
  std::int64_t clients = static_cast<std::int64_t>(Limits{}.clients);

  app.add_option("--listen", listen, "UDP address (IP:PORT, [IPv6]:PORT) the rendezvous service listens on")
      ->capture_default_str();
  app.add_option("--relay-listen", relay_listen, "UDP address the relay listens on")->capture_default_str();
  app.add_option("--relay-public", relay_public,
                 "HOST:PORT that clients dial to reach the relay (default: derived from the bound addresses)");
  app.add_option("--data", data, "directory for the device database (created when missing)")->capture_default_str();
  app.add_flag("--no-relay", no_relay, "run without a relay (brokered connections get no relay hint)");
  app.add_option("--keepalive-timeout", keepalive, "seconds of silence after which a client is dropped")
      ->capture_default_str();
  app.add_option("--relay-offer-ttl", offer_ttl, "seconds a brokered relay session may take to be joined")
      ->capture_default_str();
  app.add_option("--relay-wait", relay_wait,
                 "seconds a relay leg may take to send its admission, and then waits for its partner")
      ->capture_default_str();
  app.add_option("--max-clients", clients, "client connections at once; each idle one takes some tens of KB")
      ->capture_default_str();
  app.add_option("--relay-max-sessions", relay_sessions,
                 "relayed sessions at once; each holds at most about 20 MB of relay memory")
      ->capture_default_str();
  app.add_option("--log", log_filter, "log filter, e.g. \"debug\" or \"info,zelk_rendezvous::relay=trace\" (default: $ZELK_LOG)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CommandLineExit{0, app.help()});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(usage_error(e.what()));
  }

  ServerConfig config;
  const auto rv = parse_socket_address(listen);
  if (!rv) return std::unexpected(usage_error("--listen: expected IP:PORT or [IPv6]:PORT, got \"" + listen + "\""));
  config.listen = *rv;
  if (no_relay) {
    if (!relay_public.empty()) return std::unexpected(usage_error("--relay-public makes no sense with --no-relay"));
    config.relay_listen.reset();
  } else {
    const auto relay = parse_socket_address(relay_listen);
    if (!relay) {
      return std::unexpected(usage_error("--relay-listen: expected IP:PORT or [IPv6]:PORT, got \"" + relay_listen + "\""));
    }
    config.relay_listen = *relay;
    if (!relay_public.empty()) {
      if (!is_host_port(relay_public)) {
        return std::unexpected(
            usage_error("--relay-public: expected HOST:PORT with a port from 1 to 65535, got \"" + relay_public + "\""));
      }
      config.relay_public = relay_public;
    }
  }
  if (data.empty()) return std::unexpected(usage_error("--data: the directory must not be empty"));
  config.data_dir = data;
  if (!log_filter.empty()) config.log_filter = log_filter;

  const auto keepalive_ms = seconds_option("--keepalive-timeout", keepalive);
  if (!keepalive_ms) return std::unexpected(usage_error(keepalive_ms.error()));
  const auto offer_ms = seconds_option("--relay-offer-ttl", offer_ttl);
  if (!offer_ms) return std::unexpected(usage_error(offer_ms.error()));
  const auto wait_ms = seconds_option("--relay-wait", relay_wait);
  if (!wait_ms) return std::unexpected(usage_error(wait_ms.error()));
  config.timeouts.keepalive = *keepalive_ms;
  config.timeouts.relay_offer = *offer_ms;
  config.timeouts.relay_wait = *wait_ms;
  const auto count = [](const char* name, std::int64_t value, std::int64_t most) -> std::expected<std::size_t, std::string> {
    if (value < 1 || value > most) {
      return std::unexpected(std::string(name) + ": expected 1 to " + std::to_string(most) + ", got " +
                             std::to_string(value));
    }
    return static_cast<std::size_t>(value);
  };
  const auto sessions = count("--relay-max-sessions", relay_sessions, kMaxRelaySessions);
  if (!sessions) return std::unexpected(usage_error(sessions.error()));
  const auto max_clients = count("--max-clients", clients, kMaxClients);
  if (!max_clients) return std::unexpected(usage_error(max_clients.error()));
  config.limits.relay_sessions = *sessions;
  config.limits.clients = *max_clients;
  // Brokering must not wait for a stuck host longer than a client may be silent.
  config.timeouts.delivery = std::min(config.timeouts.delivery, config.timeouts.keepalive / 2);
  return config;
}

}  // namespace zelk::rendezvous
