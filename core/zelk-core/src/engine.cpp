/*
 * Starts an engine: resolves the data directory and identity, binds a QUIC endpoint, connects to
 * the rendezvous server, registers the device and bundles the pieces into an Engine. All of
 * start-up runs as a coroutine on a strand made from the caller's executor. The Engine keeps that
 * strand so its destructor can release its QUIC objects there. Free functions derive peer-link
 * settings and local endpoint candidates from a running engine.
 */
#include "zelk/core/engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zelk/base/log.hpp"
#include "trust/data_dir.hpp"
#include "host/announced_viewers.hpp"
#include "link/viewer_lobby.hpp"
#include "host/auth_failures.hpp"
#include "host/auth_replay_guard.hpp"
#include "link/endpoint_binding.hpp"
#include "link/link_context.hpp"
#include "live_session.hpp"
#include "zelk/core/engine_error.hpp"
#include "zelk/crypto/session.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/net/net_error.hpp"
#include "zelk/base/timeout.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::engine";
constexpr std::string_view kVersion = "0.1.0";

// A port of 0 is taken to mean no usable local address, so nothing is reported.
std::optional<asio::ip::udp::endpoint> local_address(const net::QuicEndpoint& endpoint) {
  auto addr = endpoint.local_endpoint();
  if (addr.port() == 0) return std::nullopt;
  return addr;
}

// Hello, then (unless the server acknowledges at once) the signed Register.
asio::awaitable<zelk::Result<net::RegisterAck>> register_device(std::shared_ptr<net::RendezvousClient> client,
                                                                std::shared_ptr<const DeviceIdentity> identity,
                                                                net::Register reg,
                                                                std::chrono::milliseconds request_timeout) {
  const PublicKey& key = identity->public_key();
  net::RendezvousMsg hello{net::RegisterHello{net::Bytes(key.begin(), key.end())}};
  auto reply = co_await net::rendezvous_request(client, std::move(hello), request_timeout);
  if (!reply) co_return std::unexpected(reply.error());
  // A reply with no body is reported as its own error, distinct from a body of the wrong kind.
  if (std::holds_alternative<std::monostate>(reply->body)) co_return zelk::fail(net::NetError::empty_body());
  if (auto* ack = std::get_if<net::RegisterAck>(&reply->body)) co_return std::move(*ack);
  auto* challenge = std::get_if<net::RegisterChallenge>(&reply->body);
  if (!challenge) co_return zelk::fail(net::NetError::unexpected_variant());

  // The signed transcript combines the server's nonce with this device's public key.
  const auto transcript = crypto::register_transcript(challenge->nonce, key);
  const Signature sig = identity->sign(transcript);
  // Only the signature is filled in here; the caller already set every other Register field.
  reg.signature.assign(sig.begin(), sig.end());
  net::RendezvousMsg signed_register{std::move(reg)};
  auto answer = co_await net::rendezvous_request(client, std::move(signed_register), request_timeout);
  if (!answer) co_return std::unexpected(answer.error());
  if (std::holds_alternative<std::monostate>(answer->body)) co_return zelk::fail(net::NetError::empty_body());
  auto* ack = std::get_if<net::RegisterAck>(&answer->body);
  if (!ack) co_return zelk::fail(net::NetError::unexpected_variant());
  co_return std::move(*ack);
}

asio::awaitable<zelk::Result<std::shared_ptr<Engine>>> start_on_strand(EngineConfig config, Engine::Strand strand) {
  // Copied, because config itself is moved into the Engine at the end.
  const EnvLookup env = config.env;
  const EngineTuning tuning = config.tuning;

  // An explicit data directory is used as is; otherwise usable_data_dir resolves one from the
  // environment and may fail.
  auto dir = config.data_dir ? zelk::Result<std::filesystem::path>(*config.data_dir) : usable_data_dir(env);
  if (!dir) co_return std::unexpected(dir.error());
  auto identity = load_or_create_identity(*dir, env);
  // The trust store sits beside the identity file, which ZELKAPP_IDENTITY_PATH can move away from
  // the data directory.
  auto trust = std::make_shared<TrustStore>(identity_dir(*dir, env));

  // The socket's address family follows the rendezvous server's address, so a v6 server gets a v6
  // endpoint.
  auto endpoint = bind_endpoint(strand, config.rendezvous_socket_addr.address().is_v6(), tuning.transport);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // Closed, the endpoint fails the rest of the start.
  if (!list_endpoint(*endpoint)) (*endpoint)->close();

  // The rendezvous link gets a shorter idle timeout than peer links, so that
  // a server that vanished is noticed soon and the owner can start afresh.
  net::QuicClientConfig rendezvous_config = net::client_tls_config();
  rendezvous_config.transport = tuning.transport;
  // std::min means tuning can only shorten these for the rendezvous link: a 30 s peer idle timeout
  // and a 10 s rendezvous one give 10 s.
  rendezvous_config.transport.idle_timeout = std::min(tuning.transport.idle_timeout, tuning.rendezvous_idle_timeout);
  rendezvous_config.transport.keep_alive = std::min(tuning.transport.keep_alive, tuning.rendezvous_keep_alive);
  std::optional<net::QuicClientConfig> chosen(std::move(rendezvous_config));
  auto client = co_await net::connect_rendezvous(*endpoint, config.rendezvous_socket_addr, config.rendezvous_host,
                                                 std::move(chosen), tuning.request_clock);
  if (!client) co_return std::unexpected(client.error());

  const auto local = local_address(**endpoint);
  // These same candidates are sent in the Register and logged once registration succeeds.
  const auto candidates = net::interface_endpoints(local, tuning.interfaces);
  net::Register reg;
  reg.pub_key.assign(identity->public_key().begin(), identity->public_key().end());
  // The role goes on the wire as its integer value, so its enumerator numbering matters to the
  // server.
  reg.kind = static_cast<std::int32_t>(config.role);
  reg.version = std::string(kVersion);
  reg.local_endpoints = candidates;

  // The whole Hello and Register exchange shares one bound, registration_timeout, while each
  // request also has its own request_timeout.
  auto registered =
      co_await zelk::with_timeout(register_device(*client, identity, std::move(reg), tuning.request_timeout),
                                 tuning.registration_timeout);
  // An empty outer value means the overall bound expired; the client is closed before failing, so
  // its connection does not linger.
  if (!registered) {
    (*client)->close("registration timed out");
    co_return zelk::fail(net::NetError::connection("rendezvous registration timed out after " +
                                                   zelk::format_duration(tuning.registration_timeout)));
  }
  // The inner result carries the errors from the requests themselves.
  if (!*registered) co_return std::unexpected(registered->error());
  net::RegisterAck& ack = **registered;
  // A delivered ack can still refuse, and its error text becomes a Rendezvous EngineError.
  if (!ack.ok) co_return zelk::fail(EngineError::rendezvous(ack.error));

  log::info(kLog, "registered with rendezvous",
            {log::kv("device_id", ack.device_id),
             log::kv("local", local ? net::socket_addr_text(*local) : std::string("none")),
             log::kv("local_candidates", fmt::format("{}", net::format_endpoint_list(candidates)))});

  (*client)->start_keepalive(tuning.keepalive_period);
  // Moving config is fine here, since env and tuning were copied at the top.
  co_return std::make_shared<Engine>(Engine::Parts{
      .config = std::move(config),
      .device_id = std::move(ack.device_id),
      .identity = std::move(identity),
      .trust = std::move(trust),
      .endpoint = std::move(*endpoint),
      .rendezvous = std::move(*client),
      .strand = std::move(strand),
  });
}

}  // namespace

// These initializers read config_, rendezvous_, strand_ and endpoint_, so those members must be
// declared before the ones built from them; without an endpoint no ViewerLobby is made.
Engine::Engine(Parts parts)
    : config_(std::move(parts.config)),
      device_id_(std::move(parts.device_id)),
      identity_(std::move(parts.identity)),
      trust_(std::move(parts.trust)),
      endpoint_(std::move(parts.endpoint)),
      rendezvous_(std::move(parts.rendezvous)),
      strand_(std::move(parts.strand)),
      auth_failures_(std::make_shared<AuthFailureTable>(config_.tuning.lockout_clock)),
      auth_replays_(std::make_shared<AuthReplayGuard>(config_.tuning.lockout_clock)),
      announced_viewers_(std::make_shared<AnnouncedViewers>(rendezvous_, strand_, config_.tuning.request_clock,
                                                            config_.tuning.link.request_lifetime)),
      viewer_lobby_(endpoint_
                        ? std::make_shared<ViewerLobby>(endpoint_, config_.tuning.link, config_.tuning.door_capacity)
                        : nullptr) {}

Engine::~Engine() {
  // The QUIC objects belong to the strand: release them there. The
  // rendezvous client closes its connection and stops its tasks as it goes.
  asio::dispatch(strand_, [viewers = std::move(announced_viewers_), rendezvous = std::move(rendezvous_),
                           lobby = std::move(viewer_lobby_), endpoint = std::move(endpoint_)]() mutable {
    // The lobby is closed first, then the pieces are released, lobby first and the endpoint last.
    if (lobby) lobby->close("superseded");
    lobby.reset();
    viewers.reset();
    rendezvous.reset();
    endpoint.reset();
  });
}

// Installs run as the current run and returns the one it replaced, both in one step under
// current_run_mu_.
std::weak_ptr<HostingRunState> Engine::replace_hosting_run(std::weak_ptr<HostingRunState> run) {
  std::lock_guard lock(current_run_mu_);
  current_run_.swap(run);
  return run;
}

asio::awaitable<zelk::Result<std::shared_ptr<Engine>>> start_engine(EngineConfig config) {
  // Each engine gets a fresh strand; start-up runs on it, and its result is awaited back on the
  // caller's executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = start_on_strand(std::move(config), strand);
  co_return co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

// Returns the flag's previous value, so a caller can restore it.
bool mark_hosting(Engine& engine, bool value) { return engine.consent_required_.exchange(value); }

LinkContext link_context(const Engine& engine) {
  const EngineTuning& tuning = engine.config().tuning;
  return LinkContext{
      .endpoint = engine.endpoint(),
      .rendezvous = engine.rendezvous(),
      .timings = tuning.link,
      .request_timeout = tuning.request_timeout,
      .env = engine.config().env,
      .interfaces = tuning.interfaces,
  };
}

// Recomputed on each call from the endpoint's current address, the same way the Register
// candidates were built.
std::vector<net::Endpoint> local_endpoints(const Engine& engine) {
  return net::interface_endpoints(local_address(*engine.endpoint()), engine.config().tuning.interfaces);
}

}  // namespace zelk::core
