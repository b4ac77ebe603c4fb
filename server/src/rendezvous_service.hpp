#pragma once
// The rendezvous side of the server, one per rendezvous thread: accepts
// client connections on its thread's QUIC endpoint and gives each a
// ClientSession. What the sessions of every thread share (the device store,
// the directory of online devices, the broker, and the rate limits that keep
// one client from flooding the others) lives in one RendezvousShared.
//
// THREADING: a service and its sessions live on its thread; the shared parts
// lock for themselves (the broker's relay offers are shared with the relay
// thread too, and the store does its disk work on a thread of its own). A
// session that must reach a session of another thread (a host to notify, a
// replaced registration to close) posts to that session's executor.

#include <memory>

#include <asio/awaitable.hpp>

#include "broker.hpp"
#include "directory.hpp"
#include "rate_limiter.hpp"
#include "server_config.hpp"
#include "slow_lane.hpp"
#include "store_worker.hpp"
#include "target_connects.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/net/quic_endpoint_group.hpp"

namespace zelk::rendezvous {

struct RendezvousShared {
  RendezvousShared(std::shared_ptr<StoreWorker> store, Broker broker, Timeouts timeouts, const Limits& limits);

  std::shared_ptr<StoreWorker> store;
  Directory directory;
  Broker broker;
  const Timeouts timeouts;
  const Limits limits;
  RateLimiter connects_by_device;
  TargetConnects connects_to_target;
  RateLimiter new_devices_by_network;
};

class RendezvousService : public std::enable_shared_from_this<RendezvousService> {
 public:
  // One thread's service on its endpoint, sharing `shared` with the others.
  RendezvousService(std::shared_ptr<zelk::net::QuicEndpoint> endpoint, std::shared_ptr<RendezvousShared> shared);
  // Without an endpoint: no connections come in; sessions made by hand run on `ex`.
  RendezvousService(asio::any_io_executor ex, std::shared_ptr<StoreWorker> store, Broker broker, Timeouts timeouts,
                    const Limits& limits);

  // Accepts connections until the endpoint closes.
  static asio::awaitable<void> run(std::shared_ptr<RendezvousService> self);

  // Closes this thread's client connections and its endpoint, and lets the
  // store write what it has queued. Call on the service's thread.
  void shutdown();

  asio::any_io_executor executor() const { return executor_; }
  StoreWorker& store() { return *shared_->store; }
  Directory& directory() { return shared_->directory; }
  Broker& broker() { return shared_->broker; }
  const Timeouts& timeouts() const { return shared_->timeouts; }
  const Limits& limits() const { return shared_->limits; }
  RateLimiter& connects_by_device() { return shared_->connects_by_device; }
  TargetConnects& connects_to_target() { return shared_->connects_to_target; }
  RateLimiter& new_devices_by_network() { return shared_->new_devices_by_network; }
  SlowLane& slow_lane() { return slow_lane_; }

 private:
  std::shared_ptr<zelk::net::QuicEndpoint> endpoint_;
  asio::any_io_executor executor_;
  std::shared_ptr<RendezvousShared> shared_;
  SlowLane slow_lane_;
};

// The endpoints' inbound gate for rendezvous clients: new connections per
// client network (an IPv4 address or an IPv6 /64) are limited at their first
// packet, and under load clients prove their address with a Retry first.
zelk::net::InboundGate rendezvous_gate(const Limits& limits);

}  // namespace zelk::rendezvous
