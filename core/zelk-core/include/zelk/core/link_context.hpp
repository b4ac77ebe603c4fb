#pragma once
// What making a peer link needs of an engine: its QUIC endpoint, its
// registered rendezvous client, the timings of the dial stages and the
// environment its switches are read from.
//
// LinkTimings holds every duration and count of the viewer's and the host's
// dial stages; the defaults are the product's values, and tests shrink them.
//
// THREADING: a LinkContext is a bundle of handles; use it on the engine's
// strand, where its endpoint lives.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "zelk/core/data_dir.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/net/rendezvous_client.hpp"
#include "zelk/wire/rendezvous_msg.hpp"

namespace zelk::core {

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

  // Host: how long inbound direct connections are awaited.
  std::chrono::milliseconds direct_budget{8000};
  std::chrono::milliseconds direct_budget_without_relay{30000};
  std::chrono::milliseconds inbound_handshake_limit{3000};
  std::chrono::milliseconds control_stream_wait{10000};
  // Host: the relay dial and the wait for the viewer's stream through it.
  std::chrono::milliseconds relay_dial_limit{10000};
  std::chrono::milliseconds relay_stream_wait{10000};
  // Host: punches toward the viewer's public endpoint, opening the host's own
  // NAT; the small hop limit makes them die before the viewer's NAT.
  std::uint32_t host_punches = 5;
  std::chrono::milliseconds host_punch_interval{200};
  int host_punch_hop_limit = 2;
};

struct LinkContext {
  std::shared_ptr<net::QuicEndpoint> endpoint;
  std::shared_ptr<net::RendezvousClient> rendezvous;  // absent before registration
  LinkTimings timings;
  std::chrono::milliseconds request_timeout = net::RENDEZVOUS_REQUEST_TIMEOUT;
  EnvLookup env = process_env;
  net::InterfaceLister interfaces = net::list_interface_addresses;
};

// The hint when it is present and names a relay address; absent otherwise.
std::optional<net::RelayHint> non_empty(const std::optional<net::RelayHint>& hint);

}  // namespace zelk::core
