#include "server.hpp"


#include <algorithm>
#include <chrono>

#include <asio/post.hpp>
#include <sodium.h>

#include "broker.hpp"
#include "relay.hpp"
#include "rendezvous_service.hpp"
#include "socket_address.hpp"
#include "store.hpp"
#include "store_worker.hpp"
#include "zelk/base/thread_name.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/timeout.hpp"
#include "zelk/base/log.hpp"
#include "zelk/net/quic_endpoint.hpp"

namespace zelk::rendezvous {
namespace {

using zelk::log::kv;
constexpr std::string_view kTarget = "zelk_rendezvous::server";

// Rendezvous clients need one stream and exchange small messages; the second
// stream of each kind is allowed only so that a client opening one is seen
// and closed. Small windows bound what each client can make the server buffer.
zelk::net::TransportProfile rendezvous_profile(const Limits& limits, std::size_t threads) {
  zelk::net::TransportProfile p;
  // Each thread's endpoint holds its share; the kernel spreads clients evenly.
  p.max_connections = (limits.clients + threads - 1) / threads;
  p.max_peer_bidi_streams = 2;
  p.max_peer_uni_streams = 1;
  p.stream_receive_window = 256 * 1024;
  p.receive_window = 512 * 1024;
  p.send_window = 1024 * 1024;
  return p;
}

// Relay legs carry whole sessions (video on a unidirectional stream per frame)
// but only pass them on. The relay reads a leg only as fast as the other leg
// takes the bytes (a splice's write waits while the send window is full), and
// a leg's flow-control window grows only as the relay reads: what one
// direction can make the relay hold is its receive window plus its send
// window. Windows of 1 MiB cover the bandwidth-delay product of 100 Mbit/s at
// 80 ms and bound a session, both directions stalled, to kRelaySessionMemory.
zelk::net::TransportProfile relay_profile() {
  zelk::net::TransportProfile p;
  p.stream_receive_window = 1024 * 1024;
  p.receive_window = 1024 * 1024;
  p.send_window = 1024 * 1024;
  return p;
}

constexpr std::size_t kRelaySessionMemory = 4 * 1024 * 1024;
static_assert(kRelaySessionMemory >= 2 * (1024 * 1024 + 1024 * 1024));

}  // namespace

std::size_t rendezvous_threads(std::size_t configured) {
  if (configured > 0) return std::min<std::size_t>(configured, 64);
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 64);
}

std::string default_relay_public(const asio::ip::udp::endpoint& relay_bound, const asio::ip::udp::endpoint& listen) {
  if (!relay_bound.address().is_unspecified()) return format_socket_address(relay_bound);
  if (!listen.address().is_unspecified()) {
    return format_socket_address(asio::ip::udp::endpoint(listen.address(), relay_bound.port()));
  }
  // Connecting a UDP socket sends nothing; it only picks the route and source address.
  asio::io_context io;
  asio::ip::udp::socket probe(io);
  asio::error_code ec;
  probe.open(asio::ip::udp::v4(), ec);
  if (!ec) probe.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 9), ec);
  auto addr = ec ? asio::ip::address(asio::ip::address_v4::loopback()) : probe.local_endpoint(ec).address();
  if (ec) addr = asio::ip::address_v4::loopback();
  return format_socket_address(asio::ip::udp::endpoint(addr, relay_bound.port()));
}

std::expected<std::unique_ptr<Server>, StartError> Server::start(const ServerConfig& config) {
  if (sodium_init() < 0) return std::unexpected(StartError{"cannot initialise libsodium"});
  auto store = Store::open(config.data_dir);
  if (!store) return std::unexpected(StartError{store.error().message()});

  std::unique_ptr<Server> server(new Server());
  const std::size_t threads = rendezvous_threads(config.threads);
  std::vector<asio::any_io_executor> executors;
  for (std::size_t i = 0; i < threads; ++i) {
    server->rendezvous_loops_.push_back(std::make_unique<Loop>());
    executors.push_back(server->rendezvous_loops_.back()->io.get_executor());
  }
  auto store_worker = StoreWorker::start(std::move(*store));
  auto rv_endpoints = zelk::net::make_quic_endpoint_group(executors, config.listen, rendezvous_profile(config.limits, threads),
                                                          rendezvous_gate(config.limits));
  if (!rv_endpoints) {
    return std::unexpected(
        StartError{"cannot listen on " + format_socket_address(config.listen) + ": " + rv_endpoints.error().message()});
  }
  server->rendezvous_address_ = rv_endpoints->front()->local_endpoint();
  const auto close_rendezvous = [&] {
    for (auto& ep : *rv_endpoints) ep->close();
  };

  auto offers = std::make_shared<RelayOffers>();
  std::optional<std::string> relay_public;
  std::shared_ptr<zelk::net::QuicEndpoint> relay_endpoint;
  if (config.relay_listen) {
    auto ep = zelk::net::make_quic_endpoint(server->relay_loop_.io.get_executor(), *config.relay_listen, relay_profile());
    if (!ep) {
      close_rendezvous();
      return std::unexpected(StartError{"cannot listen for the relay on " + format_socket_address(*config.relay_listen) +
                                        ": " + ep.error().message()});
    }
    relay_endpoint = *ep;
    server->relay_address_ = relay_endpoint->local_endpoint();
    if (config.relay_public) {
      relay_public = *config.relay_public;
    } else {
      relay_public = default_relay_public(*server->relay_address_, config.listen);
      if (server->relay_address_->address().is_unspecified() && config.listen.address().is_unspecified()) {
        zelk::log::warn(kTarget, "relay public address guessed; pass --relay-public to set it",
                        {kv("relay_public", *relay_public)});
      }
    }
    server->relay_public_ = *relay_public;
  }

  Broker broker(relay_public, offers, config.timeouts.relay_offer);
  auto shared = std::make_shared<RendezvousShared>(std::move(store_worker), std::move(broker), config.timeouts,
                                                   config.limits);
  for (std::size_t i = 0; i < threads; ++i) {
    auto& endpoint = (*rv_endpoints)[i];
    auto service = std::make_shared<RendezvousService>(endpoint, shared);
    server->services_.push_back(service);
    auto& loop = *server->rendezvous_loops_[i];
    zelk::spawn_task(loop.io.get_executor(), RendezvousService::run(service), "rendezvous accept").detach();
    loop.thread = std::thread(run_loop, std::ref(loop), "zelk-rendezvous");
  }

  if (relay_endpoint) {
    // The memory budget caps the sessions: each may come to hold kRelaySessionMemory.
    Limits relay_limits = config.limits;
    relay_limits.relay_sessions =
        std::max<std::size_t>(1, std::min(config.limits.relay_sessions, config.limits.relay_memory / kRelaySessionMemory));
    server->relay_ = std::make_shared<Relay>(relay_endpoint, offers, config.timeouts, relay_limits);
    zelk::spawn_task(server->relay_loop_.io.get_executor(), Relay::run(server->relay_), "relay accept").detach();
    server->relay_loop_.thread = std::thread(run_loop, std::ref(server->relay_loop_), "zelk-relay");
  }
  return server;
}

void Server::run_loop(Loop& loop, const char* name) {
  zelk::name_this_thread(name);
  for (;;) {
    try {
      loop.io.run();
      break;
    } catch (const std::exception& e) {
      // A handler that throws must not end the loop for every other client.
      zelk::log::error(kTarget, "event loop error", {kv("loop", name), kv("error", e.what())});
    }
  }
  loop.finished = true;
}

void Server::finish(Loop& loop) {
  if (!loop.thread.joinable()) return;
  // Closing connections takes a few round trips on loopback; give up after a grace.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!loop.finished && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  loop.io.stop();
  loop.thread.join();
}

void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (std::size_t i = 0; i < services_.size(); ++i) {
    asio::post(rendezvous_loops_[i]->io, [svc = services_[i]] { svc->shutdown(); });
  }
  if (relay_) asio::post(relay_loop_.io, [relay = relay_] { relay->shutdown(); });
  for (auto& loop : rendezvous_loops_) finish(*loop);
  finish(relay_loop_);
  services_.clear();
  relay_.reset();
}

Server::~Server() { stop(); }

}  // namespace zelk::rendezvous
