#include "viewer/authenticated_link.hpp"

#include <chrono>
#include <utility>

#include "link/viewer_link.hpp"
#include "zelk/base/timeout.hpp"
#include "viewer/viewer_handshake.hpp"
#include "zelk/wire/relay_close.hpp"

namespace zelk::core {
namespace {

// Well past the connection's own bound for sending what precedes a close.
constexpr std::chrono::milliseconds kCloseSentLimit{1'000};
// Engines close their connections with codes 0 and 1. A relay connection
// that the other end closed with any other code was closed by the relay
// itself (no room, no partner, the peer lost), and its reason is what went
// wrong, where the viewer would otherwise only see its stream end.
constexpr std::uint64_t kFirstRelayCloseCode = 2;

std::optional<zelk::Error> closed_by_relay(const net::QuicConnection& conn, LinkPath path) {
  if (path != LinkPath::Relay) return std::nullopt;
  const auto info = conn.close_info();
  if (!info || !info->by_peer || info->cause != net::CloseInfo::Cause::Application ||
      info->code < kFirstRelayCloseCode) {
    return std::nullopt;
  }
  return relay_refusal(info->code, info->reason);
}

}  // namespace

EngineError relay_refusal(std::uint64_t code, const std::string& reason) {
  switch (code) {
    case net::kRelayCloseBusy: return EngineError::relay_refused("the relay is busy; try again shortly", reason);
    case net::kRelayCloseNoPartner:
      return EngineError::relay_refused("the PC did not come through the relay in time", reason);
    case net::kRelayClosePeerLost: return EngineError::relay_refused("the relay lost the connection to the PC", reason);
    case net::kRelayCloseRefused:
      return EngineError::relay_refused("the relay did not admit this connection; try again", reason);
    default:
      return EngineError::relay_refused(
          reason.empty() ? "the relay ended the connection" : "the relay ended the connection: " + reason, reason);
  }
}

asio::awaitable<zelk::Result<AuthenticatedLink>> link_and_authenticate(std::shared_ptr<Engine> engine,
                                                                      std::string peer_id, std::string secret,
                                                                      std::optional<PublicKey> pinned, bool pairing,
                                                                      Deadline deadline, FailedAuthClose on_failure) {
  auto linking = establish_viewer_link(engine, peer_id);
  auto link = co_await zelk::within(std::move(linking), deadline.left(), deadline.expired_error(peer_id));
  if (!link) co_return std::unexpected(link.error());
  auto conn = std::move(link->connection);
  auto stream = co_await conn->open_bi();
  if (!stream) {
    if (auto relay = closed_by_relay(*conn, link->path)) co_return std::unexpected(*relay);
    co_return zelk::fail(no_link_from(stream.error()));
  }

  ViewerAuthParams params{.target_id = peer_id,
                          .identity = engine->identity(),
                          .secret = std::move(secret),
                          .display_name = engine->config().display_name,
                          .role = static_cast<std::uint32_t>(engine->config().role),
                          .pinned_key = pinned,
                          .pairing = pairing,
                          .step = std::make_shared<ViewerAuthStep>(ViewerAuthStep::Starting)};
  const auto step = params.step;
  auto handshake = viewer_handshake(std::move(stream->send), std::move(stream->recv), std::move(params));
  std::expected<ViewerAuthOutcome, EngineError> auth = std::unexpected(deadline.expired_error(peer_id));
  if (auto finished = co_await zelk::with_timeout(std::move(handshake), deadline.left())) {
    auth = std::move(*finished);
  } else if (*step == ViewerAuthStep::AtTheDoor && link->path != LinkPath::Relay) {
    // Only a direct link's peer is the host itself: the relay acknowledges
    // for a host that may never have come.
    auth = std::unexpected(deadline.busy_error(peer_id));
  }
  if (!auth) {
    if (auto relay = closed_by_relay(*conn, link->path)) co_return std::unexpected(*relay);
    // The host waits on this connection for our next message, so the failure
    // is reported once our close has gone out, not merely been asked for:
    // the close waits behind the stream's last frames (its FIN), which a full
    // congestion window or pacing may hold back a while, and a process that
    // quits on the failure would take the close along.
    conn->close(on_failure.code, on_failure.reason);
    co_await zelk::with_timeout(conn->closed(), kCloseSentLimit);
    co_return zelk::fail(auth.error());
  }
  co_return AuthenticatedLink{std::move(conn), link->path, std::move(*auth)};
}

}  // namespace zelk::core
