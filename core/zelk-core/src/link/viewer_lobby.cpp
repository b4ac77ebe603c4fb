/*
 * Keeps viewers that have reached this host but are not yet served. Connections arrive inbound
 * through accept_loop, or as relay legs through adopt, dial_relay and relay_leg. Each goes through
 * take_in, which waits for the control stream and, when an admission check is set, its first
 * handshake frame. It then refuses, closes or holds the viewer. Held viewers stay in held_ under
 * fresh ids until take or drop removes them or hold frees a place. legs_ tracks one relay leg per
 * session, and notify wakes whoever waits in changed(). Spawned coroutines keep only a weak_ptr,
 * so once the lobby is gone they close what they carry and stop.
 */
#include "link/viewer_lobby.hpp"

#include <algorithm>
#include <map>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "link/handshake_frame.hpp"
#include "zelk/base/log.hpp"
#include "zelk/core/engine_error.hpp"
#include "zelk/base/timeout.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/net/relay.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::host_link";
using Conn = std::shared_ptr<net::QuicConnection>;
// A refused viewer reads its answer and hangs up within a round trip or two.
constexpr std::chrono::milliseconds kRefusalReadWait{2000};

std::string remote_text(const Conn& conn) { return net::socket_addr_text(conn->remote_endpoint()); }

// Who holds the network a held viewer dialed from (an IPv6 household's
// /64s weigh as one); those this host reached at the relay share one (a key
// no address makes).
std::string network_of(const HeldViewer& viewer) {
  // Viewers this host met at the relay all share the one "relay" key, so together they weigh as a
  // single network in place_to_free.
  return viewer.relayed ? "relay" : net::holder_key(viewer.connection->remote_endpoint().address());
}

}  // namespace

// A place that cannot be served goes first, oldest first. Otherwise the oldest place of the
// fullest network goes, the newcomer counted too. For held [A, B, A] with newcomer B, A and B both
// count 2; fullest starts at B and A is not greater, so index 1 is freed.
std::size_t place_to_free(std::span<const DoorPlace> held, std::string_view newcomer_network) {
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!held[i].servable) return i;
  }
  std::map<std::string_view, std::size_t> count;
  for (const auto& place : held) ++count[place.network];
  // The newcomer is counted with its own network, so on a tie between its network and another, the
  // newcomer's network gives up a place.
  const std::size_t newcomers = ++count[newcomer_network];
  std::string_view fullest = newcomer_network;
  std::size_t most = newcomers;
  for (const auto& place : held) {  // oldest first: ties go to the network whose viewer waited longest
    if (count[place.network] > most) fullest = place.network, most = count[place.network];
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].network == fullest) return i;
  }
  return 0;  // the newcomer's network has none here, and no other more than one
}

// capacity is raised to at least 1, so hold always has a place to free. The timer never expires,
// so waits on it end only through notify's cancel.
ViewerLobby::ViewerLobby(std::shared_ptr<net::QuicEndpoint> endpoint, LinkTimings timings, std::size_t capacity)
    : endpoint_(std::move(endpoint)),
      timings_(timings),
      capacity_(std::max<std::size_t>(capacity, 1)),
      changed_(endpoint_->get_executor()) {
  changed_.expires_at(asio::steady_timer::time_point::max());
}

ViewerLobby::~ViewerLobby() { close("superseded"); }

// Only the first call takes effect. reads_frames is fixed from admission_ when open and adopt
// spawn their work, so this must come before them.
void ViewerLobby::check_with(Admission admission, Servable servable) {
  if (checked_) return;
  checked_ = true;
  admission_ = std::move(admission);
  servable_ = std::move(servable);
}

// Idempotent, and a closed lobby never opens again.
void ViewerLobby::open() {
  if (open_ || closed_) return;
  open_ = true;
  spawn(accept_loop(weak_from_this(), endpoint_, timings_, static_cast<bool>(admission_)), "viewer lobby accept");
}

// On a closed lobby the connection is closed at once. Otherwise the leg is marked landed, and the
// arriving entry carries the session so take_in can recover it.
void ViewerLobby::adopt(Conn connection, net::Bytes key, std::string session, std::chrono::milliseconds stream_wait) {
  if (closed_) {
    connection->close(0, "superseded");
    return;
  }
  legs_.landed(session, connection);
  arriving_.push_back({connection, std::move(session)});
  spawn(take_in(weak_from_this(), std::move(connection), std::move(key), timings_, stream_wait,
                static_cast<bool>(admission_)),
        "viewer lobby relay");
}

void ViewerLobby::dial_relay(net::RelayHint hint, net::Bytes key, std::chrono::milliseconds dial_limit,
                             std::chrono::milliseconds stream_wait) {
  // Skips empty session keys and sessions already in legs_ in any state, so a glance never dials a
  // second leg.
  if (closed_ || hint.session_key.empty() || relay_dialed(hint.session_key)) return;
  dial_leg(kGlance, std::move(hint), std::move(key), dial_limit, stream_wait);
}

void ViewerLobby::dial_leg(RelayDialer by, net::RelayHint hint, net::Bytes key, std::chrono::milliseconds dial_limit,
                           std::chrono::milliseconds stream_wait) {
  legs_.dialing(hint.session_key, by, stream_wait);
  spawn(relay_dial(weak_from_this(), endpoint_, std::move(hint), std::move(key), dial_limit), "viewer lobby relay dial");
}

asio::awaitable<void> ViewerLobby::relay_dial(std::weak_ptr<ViewerLobby> weak, std::shared_ptr<net::QuicEndpoint> endpoint,
                                              net::RelayHint hint, net::Bytes key, std::chrono::milliseconds dial_limit) {
  log::debug(kLog, "host dialing the relay for a viewer", {log::kv("relay", hint.relay_addr)});
  // with_timeout gives an empty outer value when dial_limit passes, and an inner error when the
  // relay dial itself fails.
  auto dialed = co_await zelk::with_timeout(net::connect_relay(endpoint, hint), dial_limit);
  auto self = weak.lock();
  if (!self) {
    // The lobby is gone: a connection that did arrive is closed rather than left open.
    if (dialed && *dialed) (**dialed)->close(0, "superseded");
    co_return;
  }
  if (!dialed || !*dialed) {
    zelk::Error why = dialed ? dialed->error()
                             : zelk::Error(EngineError::no_peer_link("relay did not answer within " +
                                                                     zelk::format_duration(dial_limit)));
    log::debug(kLog, "relay dial failed", {log::kv("error", why.message())});
    self->legs_.dial_failed(hint.session_key, std::move(why));
    self->notify();
    co_return;
  }
  const RelayLeg* leg = self->legs_.find(hint.session_key);
  // relay_leg may have raised the leg's stream_wait while the dial was in flight; with no record
  // left, the glance wait applies.
  const auto stream_wait = leg ? leg->stream_wait : self->timings_.relay_glance_wait;
  self->adopt(std::move(**dialed), std::move(key), hint.session_key, stream_wait);
  self->notify();
}

// Loops until a connection for the session is at the door, the leg ends, or the lobby or endpoint
// closes. Each pass re-reads legs_ after a change.
asio::awaitable<zelk::Result<Conn>> ViewerLobby::relay_leg(RelayDialer attempt, net::RelayHint hint, net::Bytes key,
                                                          std::chrono::milliseconds dial_limit,
                                                          std::chrono::milliseconds stream_wait) {
  const std::string session = hint.session_key;
  for (;;) {
    if (closed_ || endpoint_closed_) co_return zelk::fail(EngineError::no_peer_link("endpoint closed"));
    if (session.empty()) {
      co_return zelk::fail(EngineError::no_peer_link("viewer never opened a control stream via the relay"));
    }
    if (auto conn = relay_connection(session)) co_return conn;
    RelayLeg* leg = legs_.find(session);
    // None dialed yet, or the last one may come again and was not this
    // attempt's own: the attempt dials its one leg.
    if (!leg || (leg->state == RelayLeg::State::Ended && leg->end->may_come_again() && leg->dialed_by != attempt)) {
      dial_leg(attempt, hint, key, dial_limit, stream_wait);
      continue;
    }
    // The leg ended and may not come again, or this attempt dialed it itself: its end reason is
    // the result.
    if (leg->state == RelayLeg::State::Ended) co_return std::unexpected(leg->end->why);
    // One leg per session: the record waits for the dial in flight rather
    // than dialing a second leg the relay would refuse.
    leg->stream_wait = std::max(leg->stream_wait, stream_wait);
    // notify cancels only waits already in progress, which is why each pass checks state before
    // waiting.
    co_await changed();
  }
}

std::shared_ptr<net::QuicConnection> ViewerLobby::relay_connection(const std::string& session) {
  return legs_.at_door(session);
}

bool ViewerLobby::relay_dialed(const std::string& session) const { return legs_.find(session) != nullptr; }

std::size_t ViewerLobby::relay_connections() { return legs_.in_use(); }

void ViewerLobby::close(std::string_view reason) {
  // closed_ is set first, so coroutines that resume after the cancels see it and close what they
  // hold.
  if (closed_) return;
  closed_ = true;
  for (auto& task : tasks_) task.cancel();
  tasks_.clear();
  // arriving_ holds weak references; connections already gone are simply skipped.
  for (auto& a : arriving_) {
    if (auto conn = a.connection.lock()) conn->close(0, reason);
  }
  arriving_.clear();
  for (auto& viewer : held_) viewer.connection->close(0, reason);
  held_.clear();
  // The dials in flight were cancelled with the tasks: nothing is on its
  // way in any more, and nothing counts against the relay's room.
  legs_.clear();
  // Wakes relay_leg waiters, which then see closed_ and fail with "endpoint closed".
  notify();
}

std::vector<std::uint64_t> ViewerLobby::held() {
  // Viewers whose connections have closed are pruned first, so no stale id is reported.
  prune();
  std::vector<std::uint64_t> ids;
  ids.reserve(held_.size());
  for (const auto& viewer : held_) ids.push_back(viewer.id);
  return ids;
}

// Does not prune. The pointer is invalidated by any change to held_, such as hold, take or prune.
const HeldViewer* ViewerLobby::find(std::uint64_t id) const {
  auto it = std::ranges::find(held_, id, &HeldViewer::id);
  return it == held_.end() ? nullptr : &*it;
}

std::optional<HeldViewer> ViewerLobby::take(std::uint64_t id) {
  auto it = std::ranges::find(held_, id, &HeldViewer::id);
  if (it == held_.end()) return std::nullopt;
  HeldViewer taken = std::move(*it);
  held_.erase(it);
  // Served: the relay session's one leg is the session's now.
  legs_.let_go(taken.relay_session, *taken.connection);
  return taken;
}

void ViewerLobby::drop(std::uint64_t id, std::string_view reason) {
  if (auto viewer = take(id)) viewer->connection->close(0, reason);
}

asio::awaitable<void> ViewerLobby::changed() {
  // as_tuple turns the cancellation that notify causes into a normal return instead of an
  // exception.
  co_await changed_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

void ViewerLobby::notify() { changed_.cancel(); }

void ViewerLobby::spawn(asio::awaitable<void> task, std::string_view name) {
  // Finished handles are dropped on each spawn, so tasks_ grows only with the tasks still running.
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });
  tasks_.push_back(spawn_task(endpoint_->get_executor(), std::move(task), name));
}

asio::awaitable<void> ViewerLobby::accept_loop(std::weak_ptr<ViewerLobby> weak,
                                               std::shared_ptr<net::QuicEndpoint> endpoint, LinkTimings timings,
                                               bool reads_frames) {
  for (;;) {
    auto attempt = co_await endpoint->accept();
    // The lobby is locked afresh after every accept, so the loop never keeps it alive while
    // waiting.
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    // A failed accept ends the loop. Only when the endpoint itself is closed is that recorded and
    // waiters woken.
    if (!attempt) {
      if (endpoint->is_closed()) {
        self->endpoint_closed_ = true;
        self->notify();
      }
      co_return;
    }
    log::debug(kLog, "inbound QUIC handshake started", {log::kv("remote", remote_text(*attempt))});
    // Expired entries are cleared before each new one is added, keeping arriving_ bounded.
    std::erase_if(self->arriving_, [](const Arriving& a) { return a.connection.expired(); });
    self->arriving_.push_back({*attempt, {}});
    self->spawn(take_in(weak, std::move(*attempt), std::nullopt, timings, timings.control_stream_wait, reads_frames),
                "viewer lobby take in");
  }
}

asio::awaitable<void> ViewerLobby::take_in(std::weak_ptr<ViewerLobby> weak, Conn conn,
                                           std::optional<net::Bytes> relay_key, LinkTimings timings,
                                           std::chrono::milliseconds stream_wait, bool reads_frames) {
  // Relayed connections come with a key and were already made by the relay dial, so only inbound
  // ones need the handshake step.
  const bool inbound = !relay_key;
  if (inbound) {
    auto done = co_await zelk::with_timeout(conn->handshake(), timings.inbound_handshake_limit);
    if (!done || !*done) {
      log::debug(kLog, "inbound handshake failed; still waiting",
                 {log::kv("error", remote_text(conn) + ": " + (done ? done->error().message() : "handshake timed out"))});
      // A failed or late inbound handshake is only logged; the viewer is not held, and the loop
      // goes on accepting others.
      co_return;
    }
    log::debug(kLog, "inbound handshake completed; waiting for its control stream",
               {log::kv("remote", remote_text(conn))});
  }
  // The stream and its first frame, within the control stream wait.
  auto opened = co_await zelk::with_timeout(
      [](Conn c, bool read) -> asio::awaitable<std::optional<std::pair<net::QuicBiStream, std::optional<net::Bytes>>>> {
        auto stream = co_await c->accept_bi();
        if (!stream) co_return std::nullopt;
        log::debug(kLog, "inbound control stream opened", {log::kv("remote", remote_text(c))});
        if (!read) co_return std::make_pair(std::move(*stream), std::optional<net::Bytes>{});
        auto frame = co_await read_handshake_frame(*stream->recv);
        if (!frame) co_return std::nullopt;
        co_return std::make_pair(std::move(*stream), std::optional<net::Bytes>(std::move(*frame)));
      }(conn, reads_frames),
      stream_wait);
  auto self = weak.lock();
  // The lobby was closed or destroyed during the wait, so the connection is closed rather than
  // left behind.
  if (!self || self->closed_) {
    conn->close(0, "superseded");
    co_return;
  }
  std::string relay_session;
  // Removes this connection's arriving entry along with any expired ones, picking up its relay
  // session on the way; inbound viewers keep an empty session.
  std::erase_if(self->arriving_, [&](const Arriving& a) {
    const auto c = a.connection.lock();
    if (c == conn) relay_session = a.relay_session;
    return !c || c == conn;
  });
  if (!opened || !*opened) {
    // Never opened its control stream, or never finished its first frame
    // (the relay may have closed it meanwhile).
    self->let_go(conn, relay_session, "superseded");
    co_return;
  }
  auto& [stream, frame] = **opened;
  HeldViewer viewer{.id = 0, .connection = conn, .stream = std::move(stream), .first_frame = std::move(frame),
                    .key = relay_key.value_or(net::Bytes{}), .relayed = !inbound, .relay_session = relay_session};
  if (viewer.first_frame && self->admission_) {
    DoorVerdict verdict = self->admission_(*viewer.first_frame, relay_key);
    // A NotAnnounced verdict closes only inbound connections; a relayed one falls through and is
    // held.
    if (verdict.kind == DoorVerdict::Kind::NotAnnounced && inbound) {
      log::info(kLog, "inbound connection is not the announced viewer", {log::kv("remote", remote_text(conn))});
      conn->close(0, "not the announced viewer");
      co_return;
    }
    if (verdict.kind == DoorVerdict::Kind::Refuse) {
      log::info(kLog, "a viewer this host cannot serve is refused at the door", {log::kv("remote", remote_text(conn))});
      self->legs_.let_go(relay_session, *conn);
      // Dropped so that the up to two seconds of refusal wait do not keep the lobby alive.
      self.reset();  // the lobby is not kept for this
      co_await refuse(std::move(conn), std::move(viewer.stream), std::move(verdict.refusal));
      co_return;
    }
    if (verdict.kind == DoorVerdict::Kind::Hold) {
      // Only a Hold verdict replaces the key; otherwise a relayed viewer keeps its relay key and
      // an inbound one stays keyless.
      viewer.key = std::move(verdict.key);
      viewer.pairing = verdict.pairing;
    }
  }
  self->hold(std::move(viewer));
}

// Writes the refusal frame and finishes the stream, then gives the viewer up to kRefusalReadWait
// to hang up before closing from this side.
asio::awaitable<void> ViewerLobby::refuse(Conn conn, net::QuicBiStream stream, net::Bytes refusal) {
  // The viewer may be gone already; the refusal stands either way.
  co_await write_handshake_frame(*stream.send, std::move(refusal));
  co_await stream.send->finish();
  co_await zelk::with_timeout(conn->closed(), kRefusalReadWait);
  conn->close(0, "refused");
}

void ViewerLobby::hold(HeldViewer viewer) {
  // Closed viewers are pruned first, so the capacity check counts only live ones.
  prune();
  viewer.id = next_id_++;
  // Keyless viewers are never matched as the same viewer, so each one takes its own place.
  if (!viewer.key.empty()) {
    // The same viewer dialed again: its newer connection is the one it waits on.
    auto same = std::ranges::find(held_, viewer.key, &HeldViewer::key);
    if (same != held_.end()) {
      let_go(same->connection, same->relay_session, "superseded");
      held_.erase(same);
    }
  }
  if (held_.size() >= capacity_) {
    std::vector<DoorPlace> places;
    places.reserve(held_.size());
    // Without a servable check every place counts as servable, and choice falls to network counts
    // alone.
    for (const auto& h : held_) places.push_back({network_of(h), !servable_ || servable_(h)});
    const std::size_t freed = place_to_free(places, network_of(viewer));
    const auto out = held_.begin() + static_cast<std::ptrdiff_t>(freed);
    log::info(kLog, "too many viewers waiting; one is let go",
              {log::kv("remote", remote_text(out->connection)), log::kv("servable", places[freed].servable)});
    let_go(out->connection, out->relay_session, "superseded");
    held_.erase(out);
  }
  log::debug(kLog, "viewer waiting to be served", {log::kv("remote", remote_text(viewer.connection))});
  held_.push_back(std::move(viewer));
  notify();
}

void ViewerLobby::prune() {
  std::erase_if(held_, [this](const HeldViewer& viewer) {
    // A connection with close info has closed; its relay leg is released as it leaves held_.
    if (!viewer.connection->close_info()) return false;
    log::debug(kLog, "a waiting viewer went away", {log::kv("remote", remote_text(viewer.connection))});
    legs_.let_go(viewer.relay_session, *viewer.connection);
    return true;
  });
}

void ViewerLobby::let_go(const Conn& connection, const std::string& relay_session, std::string_view reason) {
  // The leg is released before the close, so the session's record is already let go by the time
  // the connection shuts.
  legs_.let_go(relay_session, *connection);
  connection->close(0, reason);
}

}  // namespace zelk::core
