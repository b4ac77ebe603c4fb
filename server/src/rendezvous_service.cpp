/*
 * Builds the state that all rendezvous threads share and runs one thread's accept loop.
 * RendezvousShared sizes its rate limiters once from the Limits it is given. Each
 * RendezvousService spawns a ClientSession for every connection its endpoint accepts, on that
 * endpoint's executor. shutdown() closes this thread's sessions, then the endpoint, then asks the
 * store worker to finish.
 */
#include "rendezvous_service.hpp"

#include "client_session.hpp"
#include "close_codes.hpp"
#include "socket_address.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/timeout.hpp"
#include "zelk/base/log.hpp"

namespace zelk::rendezvous {

RendezvousShared::RendezvousShared(std::shared_ptr<StoreWorker> store_worker, Broker broker_, Timeouts timeouts_,
                                   const Limits& limits_)
    : store(std::move(store_worker)),
      broker(std::move(broker_)),
      timeouts(timeouts_),
      limits(limits_),
      connects_by_device(limits_.connects_per_device),
      connects_to_target(limits_.connects_per_target_network, limits_.connects_per_target,
                         limits_.target_network_keys),
      new_devices_by_network(limits_.new_devices_per_network) {}

RendezvousService::RendezvousService(std::shared_ptr<zelk::net::QuicEndpoint> endpoint,
                                     std::shared_ptr<RendezvousShared> shared)
    : endpoint_(std::move(endpoint)),
      executor_(endpoint_->get_executor()),
      shared_(std::move(shared)),
      slow_lane_(executor_) {}

RendezvousService::RendezvousService(asio::any_io_executor ex, std::shared_ptr<StoreWorker> store, Broker broker,
                                     Timeouts timeouts, const Limits& limits)
    : executor_(std::move(ex)),
      shared_(std::make_shared<RendezvousShared>(std::move(store), std::move(broker), timeouts, limits)),
      slow_lane_(executor_) {}

asio::awaitable<void> RendezvousService::run(std::shared_ptr<RendezvousService> self) {
  // The constructor without an endpoint leaves endpoint_ null, so run() returns at once for such a
  // service.
  while (self->endpoint_) {
    auto conn = co_await self->endpoint_->accept();
    // An empty result from accept() means the endpoint has closed; the loop ends and the debug
    // line follows.
    if (!conn) break;
    auto session = std::make_shared<ClientSession>(self, std::move(*conn));
    zelk::spawn_task(self->endpoint_->get_executor(), ClientSession::run(std::move(session)), "client session").detach();
  }
  zelk::log::debug("zelk_rendezvous::server", "rendezvous endpoint closed");
}

void RendezvousService::shutdown() {
  for (auto& session : shared_->directory.sessions()) {
    // The directory holds sessions from every thread, and only those on this service's executor
    // are closed here. Each thread's own shutdown() closes the rest.
    if (session->executor() == executor_) session->close(kCloseNormal, kReasonShutdown);
  }
  if (endpoint_) endpoint_->close();
  shared_->store->finish();
}

zelk::net::InboundGate rendezvous_gate(const Limits& limits) {
  zelk::net::InboundGate gate;
  gate.retry_above = limits.retry_above_handshakes;
  auto by_network = std::make_shared<RateLimiter>(limits.connections_per_network);
  // The limiter is captured by shared_ptr, so every copy of admit counts against the same
  // per-network buckets.
  gate.admit = [by_network](const asio::ip::udp::endpoint& from) {
    return by_network->take(network_key(from.address()), std::chrono::steady_clock::now());
  };
  return gate;
}

}  // namespace zelk::rendezvous
