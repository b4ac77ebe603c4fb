#pragma once
// The running session engine behind one application handle (or one hosting
// run of the agent): its configuration, the PC ID the rendezvous server gave
// it, its identity and trust store, its single QUIC endpoint, its registered
// rendezvous connection, and what all of its hosting runs share: the hosting
// flag, the failed-attempt table and the replay guard, the line of viewers
// announced and not yet served, and which run is the current one (a hosting
// run's own state is the run's, hosting_handle.hpp).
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
// executor()). The hosting flag is atomic and the current-run slot is guarded
// by a short lock: both may be used from any thread. Releasing the last handle closes
// the rendezvous connection and stops the keepalive at once, wherever that
// happens.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "zelk/base/error.hpp"
#include "zelk/core/engine_config.hpp"
#include "zelk/core/identity.hpp"
#include "zelk/core/trust_store.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/net/rendezvous_client.hpp"

namespace zelk::core {

class AnnouncedViewers;
class AuthFailureTable;
class AuthReplayGuard;
class ViewerLobby;
class HostingRunState;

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

  // Set once the application starts hosting: from then on, outside personal
  // mode, a viewer with the session password needs consent.
  bool consent_required() const { return consent_required_.load(); }

  // Makes `run` the engine's current hosting run; returns the previous one.
  std::weak_ptr<HostingRunState> replace_hosting_run(std::weak_ptr<HostingRunState> run);

  AuthFailureTable& auth_failures() { return *auth_failures_; }
  AuthReplayGuard& auth_replays() { return *auth_replays_; }
  // Shared with the checks the viewers' door (viewer_lobby()) makes, which
  // may run on the strand until the door has closed.
  const std::shared_ptr<AuthFailureTable>& shared_auth_failures() const { return auth_failures_; }
  const std::shared_ptr<AuthReplayGuard>& shared_auth_replays() const { return auth_replays_; }
  const std::shared_ptr<AnnouncedViewers>& shared_announced_viewers() const { return announced_viewers_; }
  // The viewers announced to this engine and not yet served (strand only).
  AnnouncedViewers& announced_viewers() { return *announced_viewers_; }
  // The door of this host: the viewers who dialed it, held until a hosting
  // run serves them (strand only; opened by the first hosting run).
  const std::shared_ptr<ViewerLobby>& viewer_lobby() const { return viewer_lobby_; }

 private:
  friend bool mark_hosting(Engine& engine, bool value);

  EngineConfig config_;
  std::string device_id_;
  std::shared_ptr<const DeviceIdentity> identity_;
  std::shared_ptr<TrustStore> trust_;
  std::shared_ptr<net::QuicEndpoint> endpoint_;
  std::shared_ptr<net::RendezvousClient> rendezvous_;
  Strand strand_;

  std::atomic<bool> consent_required_{false};
  std::mutex current_run_mu_;
  std::weak_ptr<HostingRunState> current_run_;
  std::shared_ptr<AuthFailureTable> auth_failures_;
  std::shared_ptr<AuthReplayGuard> auth_replays_;
  std::shared_ptr<AnnouncedViewers> announced_viewers_;
  std::shared_ptr<ViewerLobby> viewer_lobby_;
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

// This PC's interface endpoints with the QUIC endpoint's port (strand only).
std::vector<net::Endpoint> local_endpoints(const Engine& engine);

}  // namespace zelk::core
