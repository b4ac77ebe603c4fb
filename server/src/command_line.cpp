/*
 * Turns argv into a ServerConfig. CLI11 binds each option to a local that starts at its default,
 * taken from Limits where one exists. parse_command_line then checks and converts those locals one
 * by one and returns the first failure as a code-2 CommandLineExit; --help returns code 0 with the
 * help text instead. Seconds become whole milliseconds rounded up, and counts become size_t after
 * a range check. Rate limits travel as "COUNT/SECONDS" text both ways: rate_text renders each
 * TokenRate default so --help can show it, and rate_option parses it back like user input.
 */
#include "command_line.hpp"

#include <cmath>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "socket_address.hpp"

namespace zelk::rendezvous {
namespace {

// Upper bound for every seconds option, one day; the error text of seconds_option spells out the
// same 86400.
constexpr double kMaxSeconds = 86'400;
// Ceiling for the relay session total, also reused for the per-device and per-network relay
// counts.
constexpr std::int64_t kMaxRelaySessions = 1'000'000;
// Ceiling for --max-clients and for --retry-above.
constexpr std::int64_t kMaxClients = 100'000'000;

// Accepts (0, 86400] and refuses NaN and infinities through isfinite. It rounds up to a whole
// millisecond, so a tiny positive value never becomes zero: 0.0004 s gives ceil(0.4) = 1 ms, and
// 0.25 s gives 250 ms.
std::expected<std::chrono::milliseconds, std::string> seconds_option(const char* name, double value) {
  if (!std::isfinite(value) || value <= 0 || value > kMaxSeconds) {
    return std::unexpected(std::string(name) + ": expected seconds between 0 and 86400, got " + std::to_string(value));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(value * 1000.0)));
}

// "COUNT/SECONDS": COUNT actions at once, earned back over SECONDS.
std::string rate_text(const TokenRate& r) {
  // Recovers SECONDS from the stored rate, e.g. burst 20 and per_second 5 give a window of 4, so
  // the text reads "20/4".
  const double window = r.burst / r.per_second;
  // std::to_string always prints six decimals ("4.000000"). Trimming trailing zeros and then a
  // bare dot yields "4", while "0.500000" yields "0.5" and "0.000000" yields "0".
  auto num = [](double v) {
    std::string t = std::to_string(v);
    t.erase(t.find_last_not_of('0') + 1);
    if (t.ends_with('.')) t.pop_back();
    return t;
  };
  return num(r.burst) + "/" + num(window);
}

// Parses "COUNT/SECONDS" into a bucket of COUNT tokens refilled at COUNT/SECONDS per second, e.g.
// "20/4" gives burst 20 and per_second 5, and "2/0.5" gives burst 2 and per_second 4.
std::expected<TokenRate, std::string> rate_option(const char* name, const std::string& text) {
  const auto fail = [&] {
    return std::unexpected(std::string(name) + ": expected COUNT/SECONDS (e.g. 100/10), got \"" + text + "\"");
  };
  // Splits at the first slash only; in "1/2/3" the rest "2/3" is read as 2 with one character
  // used, so the full-length check below refuses it.
  const auto slash = text.find('/');
  if (slash == std::string::npos) return fail();
  double count = 0, seconds = 0;
  try {
    std::size_t used = 0;
    // std::stod stops at the first character it cannot read, so `used` must cover the whole part
    // to refuse text such as "5x". It throws on an empty or non-numeric part ("x") and on
    // overflow, and the catch below turns both into the same usage message.
    count = std::stod(text.substr(0, slash), &used);
    if (used != slash) return fail();
    const std::string rest = text.substr(slash + 1);
    seconds = std::stod(rest, &used);
    if (used != rest.size()) return fail();
  } catch (const std::exception&) {
    return fail();
  }
  // Both numbers must be finite, since stod happily reads "nan" and "inf". COUNT must lie in 1 to
  // 1e9 and SECONDS in (0, 86400], which keeps the division below away from zero and infinity.
  if (!std::isfinite(count) || !std::isfinite(seconds) || count < 1 || count > 1e9 || seconds <= 0 ||
      seconds > kMaxSeconds) {
    return fail();
  }
  return TokenRate{.burst = count, .per_second = count / seconds};
}

// Exit code 2 with the program-name prefix and a pointer to --help. It serves both CLI11's parse
// errors and this file's own range checks, so every failure has the same shape.
CommandLineExit usage_error(const std::string& what) {
  return CommandLineExit{2, "zelk-rendezvous: error: " + what + "\nRun with --help for more information.\n"};
}

}  // namespace

// An empty variable counts as unset. The last fallback is a relative path, so it resolves against
// the working directory at the time it is used.
std::string default_data_dir() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return std::string(xdg) + "/zelk-rendezvous";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/zelk-rendezvous";
  return "zelk-rendezvous-data";
}

// Every check returns at the first bad option, so only one problem is reported per run. Nothing is
// partly applied, because the config is only returned once all checks pass.
std::expected<ServerConfig, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Rendezvous and relay server for Brevane devices: registers devices under their PC IDs,\n"
               "brokers connections between them and relays sessions that cannot link directly.",
               "zelk-rendezvous"};
  std::string listen = "0.0.0.0:21116";
  std::string relay_listen = "0.0.0.0:7701";
  std::string relay_public;
  std::string data = default_data_dir();
  std::string log_filter;
  // Set by --no-relay; when true, --relay-listen is ignored and --relay-public is refused.
  bool no_relay = false;
  // Seconds are read as doubles so fractions such as 0.25 work; they are validated and converted
  // to milliseconds only after parsing.
  double keepalive = 15;
  double offer_ttl = 60;
  double relay_wait = 30;
  double relay_partner_wait = 90;
  double relay_silence = 5;
  // Signed: an unsigned option would take "-1" as a huge number.
  std::int64_t relay_sessions = static_cast<std::int64_t>(Limits{}.relay_sessions);
  std::int64_t clients = static_cast<std::int64_t>(Limits{}.clients);
  // Its values seed the count and rate options below, so --help shows the same numbers the server
  // would otherwise use.
  const Limits defaults;
  // 0 is passed through as 0; the help text gives it the meaning of one thread per core.
  std::int64_t threads = 0;
  std::int64_t retry_above = static_cast<std::int64_t>(defaults.retry_above_handshakes);
  std::int64_t devices_per_connection = static_cast<std::int64_t>(defaults.devices_per_connection);
  std::int64_t relay_per_device = static_cast<std::int64_t>(defaults.relay_sessions_per_device);
  std::int64_t relay_waiting_per_network = static_cast<std::int64_t>(defaults.relay_waiting_per_network);
  // Shown and taken in MiB; the byte default is divided down here and multiplied back after
  // validation.
  std::int64_t relay_memory_mib = static_cast<std::int64_t>(defaults.relay_memory / (1024 * 1024));
  // The rate defaults are rendered to text so capture_default_str can show them and the same
  // rate_option handles defaults and user input alike.
  std::string address_connections = rate_text(defaults.connections_per_network);
  std::string device_connects = rate_text(defaults.connects_per_device);
  std::string target_connects = rate_text(defaults.connects_per_target);
  std::string target_network_connects = rate_text(defaults.connects_per_target_network);
  std::string network_new_devices = rate_text(defaults.new_devices_per_network);

  // capture_default_str makes --help print each option's starting value.
  app.add_option("--listen", listen, "UDP address (IP:PORT, [IPv6]:PORT) the rendezvous service listens on")
      ->capture_default_str();
  app.add_option("--relay-listen", relay_listen, "UDP address the relay listens on")->capture_default_str();
  // No default is captured: empty means unset and leaves config.relay_public untouched.
  app.add_option("--relay-public", relay_public,
                 "HOST:PORT that clients dial to reach the relay (default: derived from the bound addresses)");
  app.add_option("--data", data, "directory for the device database (created when missing)")->capture_default_str();
  app.add_flag("--no-relay", no_relay, "run without a relay (brokered connections get no relay hint)");
  app.add_option("--keepalive-timeout", keepalive, "seconds of silence after which a client is dropped")
      ->capture_default_str();
  app.add_option("--relay-offer-ttl", offer_ttl, "seconds a brokered relay session may take to be joined")
      ->capture_default_str();
  app.add_option("--relay-wait", relay_wait, "seconds a relay leg may take to send its admission")
      ->capture_default_str();
  app.add_option("--relay-partner-wait", relay_partner_wait,
                 "seconds the first leg of a relayed session waits for its partner")
      ->capture_default_str();
  app.add_option("--relay-silence", relay_silence,
                 "seconds of silence after which a relay leg is taken for gone and its session's room freed")
      ->capture_default_str();
  app.add_option("--max-clients", clients, "client connections at once; each idle one takes some tens of KB")
      ->capture_default_str();
  app.add_option("--relay-max-sessions", relay_sessions,
                 "relayed sessions at once; each holds at most 4 MiB of relay memory")
      ->capture_default_str();
  app.add_option("--threads", threads, "threads serving rendezvous clients; 0: one per core")->capture_default_str();
  app.add_option("--address-connections", address_connections,
                 "new client connections per address (IPv4 address, IPv6 /64) as COUNT/SECONDS, "
                 "refused at their first packet")
      ->capture_default_str();
  app.add_option("--retry-above", retry_above,
                 "handshakes in flight per thread above which new clients must first prove their address "
                 "(QUIC Retry); 0: always")
      ->capture_default_str();
  app.add_option("--device-connects", device_connects, "connect requests per requesting device as COUNT/SECONDS")
      ->capture_default_str();
  app.add_option("--target-connects", target_connects,
                 "connect requests per target device from all networks together as COUNT/SECONDS; once spent, "
                 "networks that have spent less than half their own go on at the cost of the one that spent most")
      ->capture_default_str();
  app.add_option("--target-network-connects", target_network_connects,
                 "connect requests per target device from one client network (IPv4 address, IPv6 /48) as "
                 "COUNT/SECONDS")
      ->capture_default_str();
  app.add_option("--network-new-devices", network_new_devices,
                 "new devices per client address (IPv4 address, IPv6 /64) as COUNT/SECONDS")
      ->capture_default_str();
  app.add_option("--devices-per-connection", devices_per_connection, "device keys one connection may register")
      ->capture_default_str();
  app.add_option("--relay-sessions-per-device", relay_per_device,
                 "relayed sessions (both legs joined) one device may take part in")
      ->capture_default_str();
  app.add_option("--relay-waiting-per-network", relay_waiting_per_network,
                 "relay legs from one client network (IPv4 address, IPv6 /64) that may wait for their partner "
                 "at once")
      ->capture_default_str();
  app.add_option("--relay-memory", relay_memory_mib,
                 "MiB the relay may hold for relayed sessions (4 MiB each at most); sessions beyond are refused "
                 "as \"relay busy\"")
      ->capture_default_str();
  // Empty by default; only a non-empty filter is copied into the config.
  app.add_option("--log", log_filter, "log filter, e.g. \"debug\" or \"info,zelk_rendezvous::relay=trace\" (default: $ZELK_LOG)");

  // CLI::CallForHelp derives from CLI::ParseError, so it must be caught first or --help would exit
  // 2. ParseError also covers unknown options, stray positionals and values that do not convert,
  // such as "soon" for a double.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CommandLineExit{0, app.help()});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(usage_error(e.what()));
  }

  ServerConfig config;
  // Only a literal IP:PORT or [IPv6]:PORT is accepted here; host names like "localhost:7700" are
  // refused.
  const auto rv = parse_socket_address(listen);
  if (!rv) return std::unexpected(usage_error("--listen: expected IP:PORT or [IPv6]:PORT, got \"" + listen + "\""));
  config.listen = *rv;
  // With --no-relay the relay endpoint is cleared. An explicit --relay-public is an error, since
  // nothing would listen behind it.
  if (no_relay) {
    if (!relay_public.empty()) return std::unexpected(usage_error("--relay-public makes no sense with --no-relay"));
    config.relay_listen.reset();
  } else {
    const auto relay = parse_socket_address(relay_listen);
    if (!relay) {
      return std::unexpected(usage_error("--relay-listen: expected IP:PORT or [IPv6]:PORT, got \"" + relay_listen + "\""));
    }
    config.relay_listen = *relay;
    // Unlike the listen addresses, this may be a host name; it is only checked for shape, with a
    // port from 1 to 65535.
    if (!relay_public.empty()) {
      if (!is_host_port(relay_public)) {
        return std::unexpected(
            usage_error("--relay-public: expected HOST:PORT with a port from 1 to 65535, got \"" + relay_public + "\""));
      }
      config.relay_public = relay_public;
    }
  }
  // default_data_dir never returns an empty string, so only an explicit --data "" reaches this
  // error.
  if (data.empty()) return std::unexpected(usage_error("--data: the directory must not be empty"));
  config.data_dir = data;
  if (!log_filter.empty()) config.log_filter = log_filter;

  // The five seconds options are validated in a fixed order; none is stored until all of them
  // pass.
  const auto keepalive_ms = seconds_option("--keepalive-timeout", keepalive);
  if (!keepalive_ms) return std::unexpected(usage_error(keepalive_ms.error()));
  const auto offer_ms = seconds_option("--relay-offer-ttl", offer_ttl);
  if (!offer_ms) return std::unexpected(usage_error(offer_ms.error()));
  const auto wait_ms = seconds_option("--relay-wait", relay_wait);
  if (!wait_ms) return std::unexpected(usage_error(wait_ms.error()));
  const auto partner_ms = seconds_option("--relay-partner-wait", relay_partner_wait);
  if (!partner_ms) return std::unexpected(usage_error(partner_ms.error()));
  const auto silence_ms = seconds_option("--relay-silence", relay_silence);
  if (!silence_ms) return std::unexpected(usage_error(silence_ms.error()));
  config.timeouts.keepalive = *keepalive_ms;
  config.timeouts.relay_offer = *offer_ms;
  config.timeouts.relay_wait = *wait_ms;
  config.timeouts.relay_partner_wait = *partner_ms;
  config.timeouts.relay_silence = *silence_ms;
  // The value is range-checked while still signed, so "-1" is refused instead of wrapping to a
  // huge size_t.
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
  // Checked by hand rather than with count because 0 is valid here, unlike for the counts.
  if (threads < 0 || threads > 64) {
    return std::unexpected(usage_error("--threads: expected 0 to 64, got " + std::to_string(threads)));
  }
  config.threads = static_cast<std::size_t>(threads);
  // 0 is allowed here as well, meaning every new client goes through Retry.
  if (retry_above < 0 || retry_above > kMaxClients) {
    return std::unexpected(usage_error("--retry-above: expected 0 to " + std::to_string(kMaxClients) + ", got " +
                                       std::to_string(retry_above)));
  }
  config.limits.retry_above_handshakes = static_cast<std::size_t>(retry_above);
  // A single connection may register at most 1000 device keys.
  const auto per_connection = count("--devices-per-connection", devices_per_connection, 1'000);
  if (!per_connection) return std::unexpected(usage_error(per_connection.error()));
  config.limits.devices_per_connection = *per_connection;
  const auto per_device = count("--relay-sessions-per-device", relay_per_device, kMaxRelaySessions);
  if (!per_device) return std::unexpected(usage_error(per_device.error()));
  config.limits.relay_sessions_per_device = *per_device;
  const auto waiting = count("--relay-waiting-per-network", relay_waiting_per_network, kMaxRelaySessions);
  if (!waiting) return std::unexpected(usage_error(waiting.error()));
  config.limits.relay_waiting_per_network = *waiting;
  // Up to 1 << 24 MiB; the product is formed in size_t after the cast inside count.
  const auto relay_memory = count("--relay-memory", relay_memory_mib, 1 << 24);
  if (!relay_memory) return std::unexpected(usage_error(relay_memory.error()));
  config.limits.relay_memory = *relay_memory * 1024 * 1024;
  // Holds references to the option text and to the config field, so one loop can parse and store
  // all five rates. The temporaries in the braced list live until the loop ends.
  struct RateOption {
    const char* name;
    const std::string& text;
    TokenRate& into;
  };
  // The list order decides which bad rate is reported when several are wrong.
  for (const RateOption& r : {RateOption{"--address-connections", address_connections, config.limits.connections_per_network},
                              RateOption{"--device-connects", device_connects, config.limits.connects_per_device},
                              RateOption{"--target-connects", target_connects, config.limits.connects_per_target},
                              RateOption{"--target-network-connects", target_network_connects,
                                         config.limits.connects_per_target_network},
                              RateOption{"--network-new-devices", network_new_devices,
                                         config.limits.new_devices_per_network}}) {
    const auto rate = rate_option(r.name, r.text);
    if (!rate) return std::unexpected(usage_error(rate.error()));
    r.into = *rate;
  }
  // Brokering must not wait for a stuck host longer than a client may be silent.
  config.timeouts.delivery = std::min(config.timeouts.delivery, config.timeouts.keepalive / 2);
  return config;
}

}  // namespace zelk::rendezvous
