#pragma once
// Test support for engines and links: a configuration with short timings, an
// environment of the test's own, and a fixed interface list.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "scratch_dir.hpp"
#include "zelk/core/engine_config.hpp"

namespace zelk::core::testing {

using namespace std::chrono_literals;

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

inline net::InterfaceLister interfaces_of(std::vector<const char*> ips) {
  return [ips = std::move(ips)] {
    std::vector<asio::ip::address> out;
    for (const char* ip : ips) out.push_back(asio::ip::make_address(ip));
    return std::expected<std::vector<asio::ip::address>, std::string>(std::move(out));
  };
}

// Link timings small enough for tests; the shape of each stage is unchanged.
inline LinkTimings quick_link_timings() {
  // Loose enough for a loaded machine: a dial that should work gets half a
  // second per attempt.
  LinkTimings t;
  t.lan_attempt_timeout = 500ms;
  t.lan_race_budget = 800ms;
  t.public_attempt_timeout = 500ms;
  t.punch_pause = 20ms;
  t.direct_budget = 1500ms;
  t.direct_budget_without_relay = 1500ms;
  t.inbound_handshake_limit = 1000ms;
  t.control_stream_wait = 1000ms;
  t.relay_dial_limit = 3000ms;
  t.relay_stream_wait = 5000ms;
  t.host_punch_interval = 5ms;
  return t;
}

inline net::TransportProfile quick_transport() {
  net::TransportProfile p;
  p.idle_timeout = 3s;
  p.keep_alive = 1s;
  return p;
}

inline EngineConfig test_config(const ScratchDir& dir, const asio::ip::udp::endpoint& rendezvous,
                                std::map<std::string, std::string> env = {},
                                std::vector<const char*> interfaces = {"192.0.2.44"}) {
  EngineConfig c;
  c.rendezvous_host = "localhost";
  c.display_name = "test device";
  c.data_dir = dir.path();
  c.rendezvous_socket_addr = rendezvous;
  c.role = Role::Host;
  // The temp folder keeps an older identity copy out of the picture.
  env.try_emplace("TMPDIR", (dir.path() / "tmp").string());
  c.env = env_of(std::move(env));
  c.tuning.transport = quick_transport();
  c.tuning.link = quick_link_timings();
  c.tuning.interfaces = interfaces_of(std::move(interfaces));
  return c;
}

}  // namespace zelk::core::testing
