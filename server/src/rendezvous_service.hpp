#pragma once
// The rendezvous side of the server: accepts client connections on its QUIC
// endpoint and gives each a ClientSession; owns what the sessions share (the
// device store, the directory of online devices, the broker, and the rate
// limits that keep one client from flooding the others).
//
// THREADING: lives on the rendezvous thread; every method, and every session,
// runs there. The broker's relay offers are shared with the relay thread, and
// the store does its disk work on a thread of its own.

#include <memory>

#include <asio/awaitable.hpp>

#include "broker.hpp"
#include "directory.hpp"
#include "rate_limiter.hpp"
#include "server_config.hpp"
#include "slow_lane.hpp"
#include "store_worker.hpp"
#include "zelk/net/quic_endpoint.hpp"

namespace zelk::rendezvous {

class RendezvousService : public std::enable_shared_from_this<RendezvousService> {
 public:
  // `store` answers on the endpoint's executor.
  RendezvousService(std::shared_ptr<zelk::net::QuicEndpoint> endpoint, std::shared_ptr<StoreWorker> store,
                    Broker broker, Timeouts timeouts, const Limits& limits);
  // Without an endpoint: no connections come in; sessions made by hand run on `ex`.
  RendezvousService(asio::any_io_executor ex, std::shared_ptr<StoreWorker> store, Broker broker, Timeouts timeouts,
                    const Limits& limits);

  // Accepts connections until the endpoint closes.
  static asio::awaitable<void> run(std::shared_ptr<RendezvousService> self);

  // Closes the endpoint and with it every client connection, and lets the
  // store write what it has queued.
  void shutdown();

  asio::any_io_executor executor() const { return executor_; }
  StoreWorker& store() { return *store_; }
  Directory& directory() { return directory_; }
  Broker& broker() { return broker_; }
  const Timeouts& timeouts() const { return timeouts_; }
  const Limits& limits() const { return limits_; }
  RateLimiter& connects_by_device() { return connects_by_device_; }
  RateLimiter& connects_by_target() { return connects_by_target_; }
  RateLimiter& new_devices_by_network() { return new_devices_by_network_; }
  SlowLane& slow_lane() { return slow_lane_; }

 private:
  std::shared_ptr<zelk::net::QuicEndpoint> endpoint_;
  asio::any_io_executor executor_;
  std::shared_ptr<StoreWorker> store_;
  Directory directory_;
  Broker broker_;
  Timeouts timeouts_;
  Limits limits_;
  RateLimiter connects_by_device_;
  RateLimiter connects_by_target_;
  RateLimiter new_devices_by_network_;
  SlowLane slow_lane_;
};

}  // namespace zelk::rendezvous
