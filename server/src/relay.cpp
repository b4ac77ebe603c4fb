#include "relay.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "close_codes.hpp"
#include "socket_address.hpp"
#include "splice.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/timeout.hpp"
#include "zelk/base/log.hpp"
#include "zelk/net/frame.hpp"

namespace zelk::rendezvous {
namespace {

using namespace asio::experimental::awaitable_operators;
using zelk::log::kv;
using namespace zelk::net;

constexpr std::string_view kTarget = "zelk_rendezvous::relay";

// Completes once nothing has been heard from the connection's peer for
// `quiet`. The relay endpoint's keep-alive probes an idle leg at a quarter of
// that and a live client acknowledges each probe, so a live client is heard
// from several times in every such span. Cancellable (a plain timer wait).
// Where the transport offers this wait itself, watch_leg awaits that instead.
asio::awaitable<void> until_silent(const QuicConnection& conn, std::chrono::milliseconds quiet) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto step = std::max<std::chrono::milliseconds>(quiet / 8, std::chrono::milliseconds(1));
  auto heard = conn.stats().packets_received;
  auto last_heard = std::chrono::steady_clock::now();
  for (;;) {
    tick.expires_after(step);
    auto [ec] = co_await tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (const auto received = conn.stats().packets_received; received != heard) {
      heard = received;
      last_heard = now;
    } else if (now - last_heard >= quiet) {
      co_return;
    }
  }
}

}  // namespace

Relay::Relay(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<RelayOffers> offers, Timeouts timeouts,
             const Limits& limits)
    : endpoint_(std::move(endpoint)),
      offers_(std::move(offers)),
      timeouts_(timeouts),
      slots_(limits.relay_sessions, limits.relay_sessions_per_device) {}

asio::awaitable<void> Relay::run(std::shared_ptr<Relay> self) {
  for (;;) {
    auto conn = co_await self->endpoint_->accept();
    if (!conn) break;
    zelk::spawn_task(self->endpoint_->get_executor(), serve_leg(self, std::move(*conn)), "relay leg").detach();
  }
  zelk::log::debug(kTarget, "relay endpoint closed");
}

void Relay::shutdown() { endpoint_->close(); }

asio::awaitable<std::expected<zelk::net::RelayAdmission, AdmissionError>> Relay::read_admission(
    std::shared_ptr<QuicConnection> conn) {
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return std::unexpected(AdmissionError::no_stream(bi.error().message()));
  auto frame = co_await read_frame(*bi->recv, zelk::net::kMaxAdmissionLen);
  if (!frame) {
    if (frame.error().kind == FrameError::Kind::TooLarge) {
      co_return std::unexpected(AdmissionError::too_large(frame.error().length));
    }
    co_return std::unexpected(AdmissionError::cut_short());
  }
  if (!*frame) co_return std::unexpected(AdmissionError::ended());
  auto admission = zelk::net::decode_relay_admission(**frame);
  if (!admission) co_return std::unexpected(AdmissionError::malformed(admission.error().message()));
  co_return std::move(*admission);
}

asio::awaitable<void> Relay::serve_leg(std::shared_ptr<Relay> self, std::shared_ptr<QuicConnection> conn) {
  const std::string remote = format_socket_address(conn->remote_endpoint());
  auto hs = co_await conn->handshake();
  if (!hs) {
    zelk::log::debug(kTarget, "relay leg handshake failed", {kv("remote", remote), kv("error", hs.error().message())});
    co_return;
  }

  // Named arguments around co_await: g++ 12 miscompiles converted temporaries there.
  const std::chrono::steady_clock::duration wait = self->timeouts_.relay_wait;
  const std::chrono::steady_clock::duration drain = self->timeouts_.relay_drain;
  AdmissionError late = AdmissionError::late();
  auto admission = co_await zelk::within(read_admission(conn), wait, std::move(late));
  std::string refusal;
  std::optional<RelayParties> parties;
  if (!admission) {
    refusal = admission.error().message();
  } else {
    parties = self->offers_->admit(admission->token, admission->session_key, std::chrono::steady_clock::now());
    if (!parties) refusal = "no such brokered session (unknown, expired, used up or wrong token)";
  }
  if (!refusal.empty()) {
    zelk::log::info(kTarget, "relay leg refused", {kv("remote", remote), kv("error", refusal)});
    conn->close(kCloseRelayRefused, kReasonRelayRefused);
    co_return;
  }
  const std::string key = std::move(admission->session_key);
  zelk::spawn_task(co_await asio::this_coro::executor, watch_leg(conn, self->timeouts_.relay_silence, remote),
                   "relay leg watch")
      .detach();

  if (auto it = self->held_.find(key); it != self->held_.end()) {
    auto partner = it->second;
    self->held_.erase(it);
    partner->taken = true;
    partner->timer.cancel();
    zelk::log::info(kTarget, "relay session started",
                    {kv("first", format_socket_address(partner->conn->remote_endpoint())), kv("second", remote),
                     kv("sessions", self->slots_.in_use())});
    co_await Splice::run(partner->conn, conn, drain);
    self->slots_.release(partner->parties);
    co_return;
  }

  if (!self->slots_.reserve(*parties)) {
    zelk::log::info(kTarget, "relay leg refused: no free session slot",
                    {kv("remote", remote), kv("viewer", parties->viewer), kv("host", parties->host),
                     kv("sessions", self->slots_.in_use())});
    conn->close(kCloseRelayBusy, kReasonRelayBusy);
    co_return;
  }
  auto held = std::make_shared<Held>(co_await asio::this_coro::executor);
  held->conn = conn;
  held->parties = *parties;
  held->timer.expires_after(wait);
  self->held_[key] = held;
  zelk::log::debug(kTarget, "relay leg waits for its partner", {kv("remote", remote)});
  auto waited = co_await (held->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) || conn->closed());
  if (held->taken) co_return;  // the partner came; the splice owns the leg and the slot now
  if (auto it = self->held_.find(key); it != self->held_.end() && it->second == held) self->held_.erase(it);
  self->slots_.release(held->parties);
  if (waited.index() == 0) {
    zelk::log::info(kTarget, "relay partner never arrived", {kv("remote", remote)});
    conn->close(kCloseRelayNoPartner, kReasonRelayNoPartner);
  } else {
    zelk::log::debug(kTarget, "relay leg left before its partner arrived", {kv("remote", remote)});
  }
}

asio::awaitable<void> Relay::watch_leg(std::shared_ptr<QuicConnection> conn, std::chrono::milliseconds quiet,
                                       std::string remote) {
  auto ended = co_await (until_silent(*conn, quiet) || conn->closed());
  if (ended.index() != 0 || conn->close_info()) co_return;
  zelk::log::info(kTarget, "relay leg silent: its client is gone", {kv("remote", remote)});
  conn->close(kCloseNormal, kReasonSilent);
}

}  // namespace zelk::rendezvous
