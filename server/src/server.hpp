#pragma once
// The whole zelk-rendezvous process behind main(): the device store, the
// rendezvous service on several threads (one endpoint each, all on one port)
// and the relay on its own endpoint, each endpoint with its own io_context
// and thread.
//
// THREADING: start() and stop() are called from one controlling thread (main).
// Each rendezvous thread runs its service and its client sessions, sharing
// the store, directory, broker and limits with the others; the relay thread
// runs the relay and every splice. Rendezvous and relay share only the relay
// offers. stop() asks every thread to close its endpoint, waits for them to
// finish (or stops them after a grace period) and joins the threads.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "server_config.hpp"
#include "zelk/base/error.hpp"

namespace zelk::rendezvous {

class RendezvousService;
class Relay;

struct StartError {
  std::string text;
  std::string message() const { return text; }
};

class Server {
 public:
  // Opens the store, binds the endpoints and starts serving.
  static std::expected<std::unique_ptr<Server>, StartError> start(const ServerConfig& config);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  asio::ip::udp::endpoint rendezvous_address() const { return rendezvous_address_; }
  std::optional<asio::ip::udp::endpoint> relay_address() const { return relay_address_; }
  // What relay hints carry; empty without a relay.
  const std::string& relay_public() const { return relay_public_; }

  void stop();

 private:
  Server() = default;
  struct Loop {
    asio::io_context io{1};
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  static void run_loop(Loop& loop, const char* name);
  static void finish(Loop& loop);

  // Declared first so that they outlive everything bound to them.
  std::vector<std::unique_ptr<Loop>> rendezvous_loops_;
  Loop relay_loop_;
  std::vector<std::shared_ptr<RendezvousService>> services_;
  std::shared_ptr<Relay> relay_;
  asio::ip::udp::endpoint rendezvous_address_;
  std::optional<asio::ip::udp::endpoint> relay_address_;
  std::string relay_public_;
  bool stopped_ = false;
};

// The relay address put into hints when none is configured: the relay's own
// address when it is bound to a specific IP, else the rendezvous listen IP
// when that is specific, else this machine's address on its default route
// (127.0.0.1 when there is none).
// Rendezvous threads for `configured` (0: one per core).
std::size_t rendezvous_threads(std::size_t configured);

std::string default_relay_public(const asio::ip::udp::endpoint& relay_bound, const asio::ip::udp::endpoint& listen);

}  // namespace zelk::rendezvous
