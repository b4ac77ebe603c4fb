#pragma once
// How one engine is configured: EngineConfig, built by the core library API
// (or the agent's hosting run) and kept unchanged by the Engine for its
// lifetime. Besides what the API sets, it carries the environment lookup of
// the engine's switches and its timings, which tests replace.
//
// THREADING: a plain value.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/ip/udp.hpp>

#include "zelk/core/data_dir.hpp"
#include "zelk/core/link_context.hpp"
#include "zelk/net/tls.hpp"

namespace zelk::core {

// Role numbers, sent as the `kind` of Register.
enum class Role : std::uint32_t { Viewer = 1, Host = 2, Agent = 3 };

struct EngineTuning {
  std::chrono::milliseconds request_timeout = net::RENDEZVOUS_REQUEST_TIMEOUT;
  // The whole registration exchange (hello, challenge, register, acknowledgement).
  std::chrono::milliseconds registration_timeout{20000};
  std::chrono::milliseconds keepalive_period = net::KEEPALIVE_PERIOD;
  net::TransportProfile transport{};
  // The rendezvous connection's own idle timeout and keep-alive: a server
  // that vanished is noticed within this time (peer connections keep the
  // transport profile's 30 s).
  std::chrono::milliseconds rendezvous_idle_timeout{10000};
  std::chrono::milliseconds rendezvous_keep_alive{2000};
  LinkTimings link{};
  net::InterfaceLister interfaces = net::list_interface_addresses;
  // The monotonic clock of the wrong-password lockouts and of the memory of
  // AuthStarts already seen.
  std::function<std::chrono::steady_clock::time_point()> lockout_clock = std::chrono::steady_clock::now;
};

struct EngineConfig {
  // The host part of the rendezvous address (no port, no brackets): the TLS
  // server name of the rendezvous connection.
  std::string rendezvous_host;
  std::string display_name;
  // Absent: the default data directory.
  std::optional<std::filesystem::path> data_dir;
  // Its family chooses the bind address of the QUIC endpoint.
  asio::ip::udp::endpoint rendezvous_socket_addr;
  Role role = Role::Viewer;
  bool personal = false;

  EnvLookup env = process_env;
  EngineTuning tuning{};
};

}  // namespace zelk::core
