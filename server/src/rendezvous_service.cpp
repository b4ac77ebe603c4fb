#include "rendezvous_service.hpp"

#include "client_session.hpp"
#include "close_codes.hpp"
#include "socket_address.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/timeout.hpp"
#include "zelk/base/log.hpp"

namespace zelk::rendezvous {

RendezvousService::RendezvousService(std::shared_ptr<zelk::net::QuicEndpoint> endpoint,
                                     std::shared_ptr<StoreWorker> store, Broker broker, Timeouts timeouts,
                                     const Limits& limits)
    : RendezvousService(endpoint->get_executor(), std::move(store), std::move(broker), timeouts, limits) {
  endpoint_ = std::move(endpoint);
}

RendezvousService::RendezvousService(asio::any_io_executor ex, std::shared_ptr<StoreWorker> store, Broker broker,
                                     Timeouts timeouts, const Limits& limits)
    : executor_(std::move(ex)),
      store_(std::move(store)),
      broker_(std::move(broker)),
      timeouts_(timeouts),
      limits_(limits),
      connects_by_device_(limits.connects_per_device),
      connects_by_target_(limits.connects_per_target),
      new_devices_by_network_(limits.new_devices_per_network),
      slow_lane_(executor_) {}

asio::awaitable<void> RendezvousService::run(std::shared_ptr<RendezvousService> self) {
  while (self->endpoint_) {
    auto conn = co_await self->endpoint_->accept();
    if (!conn) break;
    auto session = std::make_shared<ClientSession>(self, std::move(*conn));
    zelk::spawn_task(self->endpoint_->get_executor(), ClientSession::run(std::move(session)), "client session").detach();
  }
  zelk::log::debug("zelk_rendezvous::server", "rendezvous endpoint closed");
}

void RendezvousService::shutdown() {
  for (auto& session : directory_.sessions()) session->close(kCloseNormal, kReasonShutdown);
  if (endpoint_) endpoint_->close();
  store_->finish();
}

}  // namespace zelk::rendezvous
