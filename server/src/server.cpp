#include "server.hpp"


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
zelk::net::TransportProfile rendezvous_profile(const Limits& limits) {
  zelk::net::TransportProfile p;
  p.max_connections = limits.clients;
  p.max_peer_bidi_streams = 2;
  p.max_peer_uni_streams = 1;
  p.stream_receive_window = 256 * 1024;
  p.receive_window = 512 * 1024;
  p.send_window = 1024 * 1024;
  return p;
}

// Relay legs carry whole sessions (video on a unidirectional stream per frame)
// but only pass them on: the relay needs windows that cover the time a byte
// takes to cross it, not the engines' large ones. What one session can make
// the relay hold is about the receive window plus the send window, some
// 20 MB instead of the engines' 60 (halving these costs a tenth of the
// relay's throughput on loopback).
zelk::net::TransportProfile relay_profile() {
  zelk::net::TransportProfile p;
  p.stream_receive_window = 4 * 1024 * 1024;
  p.receive_window = 8 * 1024 * 1024;
  p.send_window = 8 * 1024 * 1024;
  return p;
}

}  // namespace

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
  auto store_worker = StoreWorker::start(std::move(*store), server->rendezvous_loop_.io.get_executor());
  auto rv_endpoint =
      zelk::net::make_quic_endpoint(server->rendezvous_loop_.io.get_executor(), config.listen, rendezvous_profile(config.limits));
  if (!rv_endpoint) {
    return std::unexpected(
        StartError{"cannot listen on " + format_socket_address(config.listen) + ": " + rv_endpoint.error().message()});
  }
  server->rendezvous_address_ = (*rv_endpoint)->local_endpoint();

  auto offers = std::make_shared<RelayOffers>();
  std::optional<std::string> relay_public;
  std::shared_ptr<zelk::net::QuicEndpoint> relay_endpoint;
  if (config.relay_listen) {
    auto ep = zelk::net::make_quic_endpoint(server->relay_loop_.io.get_executor(), *config.relay_listen, relay_profile());
    if (!ep) {
      (*rv_endpoint)->close();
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
  server->service_ = std::make_shared<RendezvousService>(*rv_endpoint, std::move(store_worker), std::move(broker),
                                                        config.timeouts, config.limits);
  zelk::spawn_task(server->rendezvous_loop_.io.get_executor(), RendezvousService::run(server->service_), "rendezvous accept").detach();
  server->rendezvous_loop_.thread = std::thread(run_loop, std::ref(server->rendezvous_loop_), "zelk-rendezvous");

  if (relay_endpoint) {
    server->relay_ = std::make_shared<Relay>(relay_endpoint, offers, config.timeouts, config.limits);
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
  if (service_) asio::post(rendezvous_loop_.io, [svc = service_] { svc->shutdown(); });
  if (relay_) asio::post(relay_loop_.io, [relay = relay_] { relay->shutdown(); });
  finish(rendezvous_loop_);
  finish(relay_loop_);
  service_.reset();
  relay_.reset();
}

Server::~Server() { stop(); }

}  // namespace zelk::rendezvous
