#pragma once
// The running session engine behind one application handle (or one hosting
// run of the agent): its configuration, the PC ID the rendezvous server gave
// it, its identity and trust store, its single QUIC endpoint, its registered
// rendezvous connection, and the slots through which the host side and the
// application coordinate a hosted session.
//
// start_engine() builds an Engine in the registered state: data directory,
// identity, trust store, QUIC endpoint, rendezvous connection, signed
// registration, keepalive. An engine never registers twice; when its
// rendezvous link is lost, its owner builds a new one.
//
// THREADING: the Engine is shared (std::shared_ptr) between the application
// handle, the hosting task and every session task, on any thread. Each Engine
// owns one strand (executor()); its QUIC endpoint and everything on it
// (rendezvous client, peer connections, streams, control writers) belong to
// that strand: run every coroutine that touches them there (co_spawn on
// executor()). The slots are guarded by short std::mutex locks and may be
// read or replaced from any thread; a slot holding QUIC objects
// (host_writer, host_conn) must only be emptied on the strand, or through
// end_hosting_session(), which hops there. Releasing the last handle closes
// the rendezvous connection and stops the keepalive at once, wherever that
// happens.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "zelk/base/error.hpp"
#include "zelk/core/auth_failures.hpp"
#include "zelk/core/auth_replay_guard.hpp"
#include "zelk/core/consent_slot.hpp"
#include "zelk/core/control_writer.hpp"
#include "zelk/core/engine_config.hpp"
#include "zelk/core/identity.hpp"
#include "zelk/core/link_context.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/core/trust_store.hpp"
#include "zelk/wire/control_msg.hpp"
#include "zelk/net/quic_connection.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/net/rendezvous_client.hpp"

namespace zelk::core {

// Told about every input event a hosted session receives.
using InputObserver = std::function<void(const net::InputEvent&)>;

class Engine {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  struct Parts {
    EngineConfig config;
    std::string device_id;
    std::shared_ptr<const DeviceIdentity> identity;
    std::shared_ptr<TrustStore> trust;
    std::shared_ptr<net::QuicEndpoint> endpoint;
    std::shared_ptr<net::RendezvousClient> rendezvous;
    Strand strand;
  };

  explicit Engine(Parts parts);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const EngineConfig& config() const { return config_; }
  const std::string& device_id() const { return device_id_; }
  const std::shared_ptr<const DeviceIdentity>& identity() const { return identity_; }
  const std::shared_ptr<TrustStore>& trust() const { return trust_; }
  // On the strand only.
  const std::shared_ptr<net::QuicEndpoint>& endpoint() const { return endpoint_; }
  const std::shared_ptr<net::RendezvousClient>& rendezvous() const { return rendezvous_; }
  const Strand& executor() const { return strand_; }

  std::shared_ptr<InputObserver> input_observer() const;
  void set_input_observer(std::shared_ptr<InputObserver> observer);

  std::shared_ptr<ControlWriter> host_writer() const;
  void set_host_writer(std::shared_ptr<ControlWriter> writer);

  std::optional<EventSender> host_events() const;
  void set_host_events(std::optional<EventSender> sender);

  std::shared_ptr<net::QuicConnection> host_conn() const;
  void set_host_conn(std::shared_ptr<net::QuicConnection> conn);
  std::shared_ptr<net::QuicConnection> take_host_conn();

  ConsentSlot& consent() { return *consent_; }
  const std::shared_ptr<ConsentSlot>& consent_slot() const { return consent_; }
  AuthFailureTable& auth_failures() { return auth_failures_; }
  AuthReplayGuard& auth_replays() { return auth_replays_; }

  // A copy of the session password (the empty text until one is set).
  std::string session_password() const;

 private:
  friend void set_session_password(Engine& engine, std::string password);

  EngineConfig config_;
  std::string device_id_;
  std::shared_ptr<const DeviceIdentity> identity_;
  std::shared_ptr<TrustStore> trust_;
  std::shared_ptr<net::QuicEndpoint> endpoint_;
  std::shared_ptr<net::RendezvousClient> rendezvous_;
  Strand strand_;

  mutable std::shared_mutex input_observer_mu_;
  std::shared_ptr<InputObserver> input_observer_;
  mutable std::mutex host_writer_mu_;
  std::shared_ptr<ControlWriter> host_writer_;
  mutable std::mutex host_events_mu_;
  std::optional<EventSender> host_events_;
  mutable std::mutex host_conn_mu_;
  std::shared_ptr<net::QuicConnection> host_conn_;
  std::shared_ptr<ConsentSlot> consent_;
  AuthFailureTable auth_failures_;
  AuthReplayGuard auth_replays_;
  mutable std::shared_mutex session_password_mu_;
  std::string session_password_;
};

// Builds a registered engine (see the header comment). Await it from any
// coroutine; the work runs on the new engine's strand. Errors: TempFolderError
// when the default data directory is a temp folder that is not ours alone
// (data_dir.hpp), the endpoint's bind error, the transport's connect or
// connection error, NetError Write, UnexpectedEof, EmptyBody or
// UnexpectedVariant, EngineError Rendezvous when the server refuses, and
// NetError Connection when the registration takes longer than the configured
// limit (the link is then closed).
asio::awaitable<zelk::Result<std::shared_ptr<Engine>>> start_engine(EngineConfig config);

// Swaps the hosting flag; returns the previous value.
bool mark_hosting(Engine& engine, bool value);
// Replaces the session password; the connection being served keeps its copy.
void set_session_password(Engine& engine, std::string password);
// Takes the hosted connection out and ends its session on the engine's
// strand: SessionEnd ("host ended session") as the last frame of the control
// stream, a wait (bounded) until the viewer has acknowledged everything sent,
// then the close (code 0, "host ended session"). False when there was none.
bool end_hosting_session(Engine& engine);
// Answers the pending consent request; false when nobody waits any more.
bool answer_consent(Engine& engine, ConsentDecision decision);

LinkContext link_context(const Engine& engine);
// This PC's interface endpoints with the QUIC endpoint's port (strand only).
std::vector<net::Endpoint> local_endpoints(const Engine& engine);

}  // namespace zelk::core
