#pragma once
// What making a peer link needs of an engine: its QUIC endpoint, its
// registered rendezvous client, the timings of the dial stages and the
// environment its switches are read from.
//
// THREADING: a LinkContext is a bundle of handles; use it on the engine's
// strand, where its endpoint lives.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "zelk/core/engine_config.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/net/rendezvous_client.hpp"
#include "zelk/wire/rendezvous_msg.hpp"

namespace zelk::core {

struct LinkContext {
  std::shared_ptr<net::QuicEndpoint> endpoint;
  std::shared_ptr<net::RendezvousClient> rendezvous;  // absent before registration
  LinkTimings timings;
  std::chrono::milliseconds request_timeout = net::RENDEZVOUS_REQUEST_TIMEOUT;
  EnvLookup env = process_env;
  net::InterfaceLister interfaces = net::list_interface_addresses;
};

// The hint when it is present and names a relay address; absent otherwise.
class Engine;
LinkContext link_context(const Engine& engine);

std::optional<net::RelayHint> non_empty(const std::optional<net::RelayHint>& hint);

}  // namespace zelk::core
