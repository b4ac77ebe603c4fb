#pragma once
// Everything the server is started with: where it listens, where the relay
// listens and how clients reach it, where it keeps its data, and how long it
// waits for clients.
//
// Threading: a plain value, copied into the server at start.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/ip/udp.hpp>

#include "rate_limiter.hpp"

namespace zelk::rendezvous {

struct Timeouts {
  // A client that sends nothing for this long is dropped (its connection closed).
  std::chrono::milliseconds keepalive{15'000};
  // Brokering waits this long for a host's stream to take its IncomingConnect.
  std::chrono::milliseconds delivery{5'000};
  // A brokered relay session must be joined within this.
  std::chrono::milliseconds relay_offer{60'000};
  // A relay leg must present its admission within this.
  std::chrono::milliseconds relay_wait{30'000};
  // A first relay leg waits this long for its partner: as long as a viewer
  // waits for a host that serves the viewers before it one at a time.
  std::chrono::milliseconds relay_partner_wait{90'000};
  // When one relay leg closes, what it already sent may take this long to reach the other side.
  std::chrono::milliseconds relay_drain{2'000};
  // A relay leg from which nothing is heard for this long is taken for gone
  // (its client died without closing) and dropped, freeing its session's slot.
  // The relay probes idle legs at a quarter of it, so live clients answer in time.
  std::chrono::milliseconds relay_silence{5'000};
};

// How much one client may make the server do.
struct Limits {
  // Client connections the rendezvous side holds at once.
  std::size_t clients = 100'000;
  // New client connections per client network (an IPv4 address or an IPv6
  // /64), counted at their first packet, before any handshake work.
  TokenRate connections_per_network{.burst = 100, .per_second = 10};
  // Handshakes in flight on one rendezvous thread above which new clients
  // must first prove their address (a QUIC Retry round trip).
  std::size_t retry_above_handshakes = 64;
  // ConnectRequests per requesting device, and per target device: a viewer
  // retrying by hand stays far below; a flood of IncomingConnects does not.
  // A target's allowance is kept per requesting network (an IPv4 address or
  // an IPv6 /48), so that one network flooding a PC does not use it up for
  // viewers elsewhere; all networks together are held to a ceiling that the
  // host's line of announced viewers (a few hundred) can take. Once the
  // ceiling is spent, a network that has spent less than half its own
  // allowance is still lent up to a quarter of the ceiling's burst, at the
  // cost of the network that spent the most (target_connects.hpp).
  TokenRate connects_per_device{.burst = 30, .per_second = 1};
  TokenRate connects_per_target_network{.burst = 30, .per_second = 1};
  TokenRate connects_per_target{.burst = 256, .per_second = 8};
  // (Target, network) pairs whose allowance is remembered; past that, the
  // pairs that spent the least start afresh (some 10 MB at most).
  std::size_t target_network_keys = std::size_t{1} << 16;
  // New devices (new rows in the store) per client network: an IPv4 address
  // or an IPv6 /64.
  TokenRate new_devices_per_network{.burst = 128, .per_second = 0.1};
  // Different device keys one connection may register.
  std::size_t devices_per_connection = 4;
  // Relayed sessions (a leg waiting for its partner, or both spliced) in
  // all; spliced sessions per device taking part (relay_room.hpp says which
  // device a session counts against); legs waiting for their partner per
  // client network (an IPv4 address or an IPv6 /64), a small share of the
  // whole, so that no one network fills the relay's room (a full relay gives
  // a newcomer the place of a leg of the holder waiting the most).
  std::size_t relay_sessions = 256;
  std::size_t relay_sessions_per_device = 4;
  std::size_t relay_waiting_per_network = 32;
  // The relay memory budget: relayed sessions beyond what it covers (each
  // may come to hold 4 MiB) are refused as "relay busy".
  std::size_t relay_memory = std::size_t{1024} * 1024 * 1024;
};

struct ServerConfig {
  asio::ip::udp::endpoint listen{asio::ip::address_v4::any(), 21116};
  // Where the relay binds; nullopt runs no relay (brokering then offers none).
  std::optional<asio::ip::udp::endpoint> relay_listen = asio::ip::udp::endpoint{asio::ip::address_v4::any(), 7701};
  // The "host:port" put into relay hints; derived from the bound addresses when unset.
  std::optional<std::string> relay_public;
  std::filesystem::path data_dir;
  // Log filter in the ZELK_LOG syntax; unset keeps ZELK_LOG / the default.
  std::optional<std::string> log_filter;
  // Threads that serve rendezvous clients (one endpoint each, on one port); 0: one per core.
  std::size_t threads = 0;
  Timeouts timeouts;
  Limits limits;
};

}  // namespace zelk::rendezvous
