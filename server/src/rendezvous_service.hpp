#pragma once
// The rendezvous side of the server: accepts client connections on its QUIC
// endpoint and gives each a ClientSession; owns what the sessions share (the
// device store, the directory of online devices, the broker).
//
// THREADING: lives on the rendezvous thread; every method, and every session,
// runs there. Only the broker's relay offers are shared with the relay thread.

#include <memory>

#include <asio/awaitable.hpp>

#include "broker.hpp"
#include "directory.hpp"
#include "server_config.hpp"
#include "store.hpp"
#include "zelk/net/quic_endpoint.hpp"

namespace zelk::rendezvous {

class RendezvousService : public std::enable_shared_from_this<RendezvousService> {
 public:
  RendezvousService(std::shared_ptr<zelk::net::QuicEndpoint> endpoint, Store store, Broker broker, Timeouts timeouts);
  // Without an endpoint: no connections come in; sessions made by hand run on `ex`.
  RendezvousService(asio::any_io_executor ex, Store store, Broker broker, Timeouts timeouts);

  // Accepts connections until the endpoint closes.
  static asio::awaitable<void> run(std::shared_ptr<RendezvousService> self);

  // Closes the endpoint and with it every client connection.
  void shutdown();

  asio::any_io_executor executor() const { return executor_; }
  Store& store() { return store_; }
  Directory& directory() { return directory_; }
  Broker& broker() { return broker_; }
  const Timeouts& timeouts() const { return timeouts_; }

 private:
  std::shared_ptr<zelk::net::QuicEndpoint> endpoint_;
  asio::any_io_executor executor_;
  Store store_;
  Directory directory_;
  Broker broker_;
  Timeouts timeouts_;
};

}  // namespace zelk::rendezvous
