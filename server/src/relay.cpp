#include "relay.hpp"

#include <algorithm>
#include <functional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "close_codes.hpp"
#include "socket_address.hpp"
#include "splice.hpp"
#include "zelk/base/channel.hpp"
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
// The longest a leg waiting for its partner may take to answer a probe
// before it is taken as gone, when a slot is wanted.
constexpr std::chrono::milliseconds kGoneProbe{1000};
constexpr std::string_view kNoSuchSession = "no such brokered session (unknown, expired, used up or wrong token)";

}  // namespace

Relay::Relay(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<RelayOffers> offers, Timeouts timeouts,
             const Limits& limits)
    : endpoint_(std::move(endpoint)),
      offers_(std::move(offers)),
      timeouts_(timeouts),
      room_(limits.relay_sessions, limits.relay_sessions_per_device, limits.relay_waiting_per_network) {}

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
  const std::chrono::steady_clock::duration partner_wait = self->timeouts_.relay_partner_wait;
  const std::chrono::steady_clock::duration drain = self->timeouts_.relay_drain;
  AdmissionError late = AdmissionError::late();
  auto admission = co_await zelk::within(read_admission(conn), wait, std::move(late));
  std::string refusal;
  std::optional<RelayParties> parties;
  if (!admission) {
    refusal = admission.error().message();
  } else {
    parties = self->offers_->check(admission->token, admission->session_key, std::chrono::steady_clock::now());
    if (!parties) refusal = kNoSuchSession;
  }
  if (!refusal.empty()) {
    zelk::log::info(kTarget, "relay leg refused", {kv("remote", remote), kv("error", refusal)});
    conn->close(kCloseRelayRefused, kReasonRelayRefused);
    co_return;
  }
  const std::string key = admission->session_key;
  const auto address = conn->remote_endpoint().address();
  const std::string network = network_key(address);
  const std::string holder = zelk::net::holder_key(address);

  // Room: to join the partner waiting for it, or to wait for one. A first
  // leg the full relay has no place for takes that of the longest-waiting
  // leg of the fullest holder. Short of room otherwise, the legs holding it
  // are probed once, and those whose client is gone make way. A refusal
  // leaves the offer for another try.
  std::shared_ptr<Held> partner;
  std::optional<RelayRoom::Place> place;
  std::optional<RelayRoom::Place> way;  // whose place it takes; the loop goes on only while both are empty
  for (int attempt = 0;; ++attempt) {
    auto it = self->held_.find(key);
    partner = it != self->held_.end() ? it->second : nullptr;
    if (partner) {
      if (self->room_.can_join(*parties, {partner->network, network})) break;
    } else {
      place = self->room_.wait(network, holder);
      if (!place) way = self->room_.make_way(network, holder);
      if (place || way) break;
    }
    if (attempt > 0) {
      zelk::log::info(kTarget, "relay leg refused: no room",
                      {kv("remote", remote), kv("viewer", parties->viewer), kv("host", parties->host),
                       kv("joining", partner != nullptr), kv("sessions", self->room_.in_use()),
                       kv("waiting_from_network", self->room_.waiting(network))});
      conn->close(kCloseRelayBusy, kReasonRelayBusy);
      co_return;
    }
    co_await drop_gone_legs(self, *parties, network);
  }
  // The offer first (it may have expired or ended during a probe): no one is
  // pushed out for a leg that is then refused. Nothing waits from here on,
  // so the room found above is still there.
  const auto now = std::chrono::steady_clock::now();
  const auto waits_until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(partner_wait);
  if (!self->offers_->admit(admission->token, key, now, waits_until)) {
    if (place) self->give_back(*place);
    zelk::log::info(kTarget, "relay leg refused", {kv("remote", remote), kv("error", kNoSuchSession)});
    conn->close(kCloseRelayRefused, kReasonRelayRefused);
    co_return;
  }
  if (way) {
    self->push_out(*way);
    place = self->room_.wait(network, holder);
    if (!place) {
      // make_way() names a waiting leg held here, whose place this one takes.
      self->offers_->end(key, now);
      conn->close(kCloseRelayBusy, kReasonRelayBusy);
      co_return;
    }
  }
  zelk::spawn_task(co_await asio::this_coro::executor, watch_leg(conn, self->timeouts_.relay_silence, remote),
                   "relay leg watch")
      .detach();

  if (partner) {
    // The waiting place becomes the session's new one: the partner's own
    // ending finds nothing left to give back.
    const auto joined = self->room_.join(partner->place, *parties, {partner->network, network});
    self->end_wait(partner);
    partner->timer.cancel();
    zelk::log::info(kTarget, "relay session started",
                    {kv("first", format_socket_address(partner->conn->remote_endpoint())), kv("second", remote),
                     kv("sessions", self->room_.in_use())});
    auto active = std::make_shared<Active>(Active{partner->conn, conn, partner->parties, joined.value_or(0)});
    self->active_.push_back(active);
    co_await Splice::run(partner->conn, conn, drain);
    std::erase(self->active_, active);
    self->give_back(active->place);
    co_return;
  }
  auto held = std::make_shared<Held>(co_await asio::this_coro::executor);
  held->key = key;
  held->conn = conn;
  held->parties = *parties;
  held->network = network;
  held->place = *place;
  held->timer.expires_after(partner_wait);
  self->held_[key] = held;
  self->held_by_place_[held->place] = held;
  zelk::log::debug(kTarget, "relay leg waits for its partner", {kv("remote", remote)});
  auto waited = co_await (held->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) || conn->closed());
  // The partner came and the splice owns the leg now, or the leg was
  // dropped as gone or pushed out, its room given back already.
  if (!self->end_wait(held)) co_return;
  if (waited.index() == 0) {
    zelk::log::info(kTarget, "relay partner never arrived", {kv("remote", remote)});
    conn->close(kCloseRelayNoPartner, kReasonRelayNoPartner);
  } else {
    zelk::log::debug(kTarget, "relay leg left before its partner arrived", {kv("remote", remote)});
  }
}

bool Relay::end_wait(const std::shared_ptr<Held>& held) {
  if (auto it = held_.find(held->key); it != held_.end() && it->second == held) held_.erase(it);
  if (auto it = held_by_place_.find(held->place); it != held_by_place_.end() && it->second == held) {
    held_by_place_.erase(it);
  }
  // Without its partner the session can never start: its offer ends, so a
  // partner dialing later is refused at once and takes no one's place. (When
  // the partner came, its admission used the offer up already; an offer kept
  // open only for this wait ran out with it.)
  if (offers_->end(held->key, std::chrono::steady_clock::now())) {
    zelk::log::debug(kTarget, "relay session over: its first leg ended without its partner",
                     {kv("remote", format_socket_address(held->conn->remote_endpoint()))});
  }
  return give_back(held->place);
}

bool Relay::give_back(RelayRoom::Place place) {
  if (!room_.release(place)) return false;
  zelk::log::debug(kTarget, "relay room given back", {kv("sessions", room_.in_use())});
  return true;
}

void Relay::push_out(RelayRoom::Place place) {
  auto it = held_by_place_.find(place);
  if (it == held_by_place_.end()) return;  // make_way() names only legs held here
  const auto held = it->second;
  if (!end_wait(held)) return;
  zelk::log::info(kTarget, "relay leg pushed out: its holder waits the most and the relay is full",
                  {kv("remote", format_socket_address(held->conn->remote_endpoint()))});
  held->conn->close(kCloseRelayBusy, kReasonRelayBusy);
}

asio::awaitable<void> Relay::drop_gone_legs(std::shared_ptr<Relay> self, RelayParties parties, std::string network) {
  auto shares = [&](const RelayParties& p) {
    return p.viewer == parties.viewer || p.host == parties.host || p.viewer == parties.host ||
           p.host == parties.viewer;
  };
  // Each leg to probe, with what ends its session should its client be gone
  // (its room is free from then on).
  struct Suspect {
    std::shared_ptr<QuicConnection> conn;
    std::function<void()> drop;
  };
  std::vector<Suspect> suspects;
  for (const auto place : self->room_.waiting_from(network)) {
    auto it = self->held_by_place_.find(place);
    if (it == self->held_by_place_.end()) continue;
    suspects.push_back({it->second->conn, [self, held = it->second] {
                          if (!self->end_wait(held)) return;
                          zelk::log::info(kTarget, "relay leg dropped: its client is gone",
                                          {kv("remote", format_socket_address(held->conn->remote_endpoint()))});
                          held->conn->close(kCloseNormal, kReasonSilent);
                        }});
  }
  for (const auto& active : self->active_) {
    if (!shares(active->parties)) continue;
    for (const auto& leg : {active->first, active->second}) {
      // Its splice ends with this leg and tells the other side.
      suspects.push_back({leg, [self, active, leg] {
                            if (leg->close_info() || !self->give_back(active->place)) return;
                            zelk::log::info(kTarget, "relay session dropped: a client is gone",
                                            {kv("remote", format_socket_address(leg->remote_endpoint()))});
                            leg->close(kCloseNormal, kReasonSilent);
                          }});
    }
  }
  if (suspects.empty()) co_return;
  zelk::log::debug(kTarget, "relay leg short of room: probing the legs holding it", {kv("legs", suspects.size())});
  // A live client answers within a few round trips; the probes run at once.
  const auto limit = std::min<std::chrono::milliseconds>(self->timeouts_.relay_silence, kGoneProbe);
  const auto ex = co_await asio::this_coro::executor;
  auto [done, finished] = zelk::make_channel<bool>();
  zelk::TaskGroup probes;
  for (auto& suspect : suspects) {
    probes.spawn(ex,
                 [](Suspect s, std::chrono::milliseconds within, zelk::Sender<bool> report) -> asio::awaitable<void> {
                   bool alive = co_await s.conn->answers_within(within);
                   if (!alive) s.drop();
                   report.try_send(alive);
                 }(std::move(suspect), limit, done),
                 "relay leg probe");
  }
  for (std::size_t i = 0; i < suspects.size(); ++i) co_await finished.recv();
}

asio::awaitable<void> Relay::watch_leg(std::shared_ptr<QuicConnection> conn, std::chrono::milliseconds quiet,
                                       std::string remote) {
  auto ended = co_await (conn->until_silent(quiet) || conn->closed());
  if (ended.index() != 0 || conn->close_info()) co_return;
  zelk::log::info(kTarget, "relay leg silent: its client is gone", {kv("remote", remote)});
  conn->close(kCloseNormal, kReasonSilent);
}

}  // namespace zelk::rendezvous
