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
#include <string_view>

#include <asio/ip/udp.hpp>

#include "zelk/net/candidates.hpp"
#include "zelk/net/rendezvous_client.hpp"
#include "zelk/net/tls.hpp"

namespace zelk::core {

// Reads one environment variable: nullopt when unset, the value otherwise
// (an empty value counts as set).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup over the real process environment.
std::optional<std::string> process_env(std::string_view name);

// Every duration and count of the viewer's and the host's dial stages; the
// defaults are the product's values, and tests shrink them.
struct LinkTimings {
  // Viewer: the LAN race, one dial per candidate, all at once.
  std::chrono::milliseconds lan_attempt_timeout{400};
  std::uint32_t lan_attempts = 3;
  std::chrono::milliseconds lan_race_budget{1500};
  // Viewer: hole punching to the host's public endpoint.
  std::chrono::milliseconds public_attempt_timeout{1000};
  std::uint32_t public_attempts = 5;
  // Pause after each failed punch attempt.
  std::chrono::milliseconds punch_pause{200};
  // The least time from the service's answer to the first dial of the public
  // endpoint of a host behind another public address: the host's punches open
  // its NAT meanwhile. A dial that reached a Linux-style NAT first would leave
  // a mapping there that moves the host's punch to another port, and the
  // punch would never meet it.
  std::chrono::milliseconds public_dial_delay{300};

  // Host: how long inbound direct connections are awaited, counted from the
  // viewer's request (which may have waited in line behind other viewers).
  std::chrono::milliseconds direct_budget{8000};
  std::chrono::milliseconds direct_budget_without_relay{30000};
  // Host: the least a request that waited past its own time still gets, for
  // the connection its viewer already made, or its viewer waiting at the
  // relay (which holds a viewer far longer than the host's own waits).
  std::chrono::milliseconds late_window{2000};
  // Host: a viewer gives up on its connect after this (the viewer's own
  // connect limit); an older request is not served.
  std::chrono::milliseconds request_lifetime{90000};
  std::chrono::milliseconds inbound_handshake_limit{3000};
  // Host: a viewer's connection that has not been heard from for this long
  // while the host probes it is taken as gone: a viewer that died (killed,
  // crashed) sends no close, and would otherwise hold the host until the
  // idle timeout.
  std::chrono::milliseconds peer_silence_limit{3000};
  std::chrono::milliseconds control_stream_wait{10000};
  // Host: the relay dial and the wait for the viewer's stream through it
  // (until this long after the direct budget ended).
  std::chrono::milliseconds relay_dial_limit{10000};
  std::chrono::milliseconds relay_stream_wait{10000};
  // Host: the wait at the relay for a viewer further back in line, dialed
  // while the host links another: such a viewer is at the relay already, or
  // likely gone (anyone who knows the PC's ID can have requests announced).
  std::chrono::milliseconds relay_glance_wait{2000};
  // Host: punches toward the viewer's public endpoint, opening the host's own
  // NAT; the small hop limit makes them die before the viewer's NAT.
  std::uint32_t host_punches = 5;
  std::chrono::milliseconds host_punch_interval{200};
  int host_punch_hop_limit = 2;
};

// How long one side of a session waits for its peer at the session's end and
// after each file it sends.
struct SessionWaits {
  // At the end of the session: for the peer to acknowledge what was sent.
  std::chrono::milliseconds end{5'000};
  // After a file's last frame: for the receiver's answer. A peer that does
  // not answer files is taken to have stored the file once this has passed.
  std::chrono::milliseconds file_answer{5'000};
};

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
  // After the rendezvous link was lost: the pause between attempts to build
  // a fresh engine that registers again (engine_keeper.hpp). With the idle
  // timeout above, a host is registered again well within 15 s of its
  // server (or network) coming back.
  std::chrono::milliseconds renew_pause{1000};
  LinkTimings link{};
  // Host: the viewers that may wait at its door at once, each with its
  // connection held open.
  std::size_t door_capacity = 32;
  net::InterfaceLister interfaces = net::list_interface_addresses;
  // The monotonic clock of the wrong-password lockouts and of the memory of
  // AuthStarts already seen.
  std::function<std::chrono::steady_clock::time_point()> lockout_clock = std::chrono::steady_clock::now;
  // The clock viewers' requests are stamped on when they come, and their
  // wait in line read on; tests move it forward.
  net::StampClock request_clock = std::chrono::steady_clock::now;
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
