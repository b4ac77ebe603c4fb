#include "link/host_link.hpp"

#include <array>
#include <set>
#include <variant>

#include <asio/this_coro.hpp>

#include "zelk/base/log.hpp"
#include "engine_switches.hpp"
#include "link/handshake_frame.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/base/channel.hpp"
#include "zelk/net/relay.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/timeout.hpp"
#include "link/link_context.hpp"

namespace zelk::core {
namespace {

using Conn = std::shared_ptr<net::QuicConnection>;
constexpr std::string_view kLog = "zelk_core::host_link";

// The relay runs four sessions of one device at once, counting those whose
// two legs have met. This host keeps at most three legs there while it
// links: the record's own, and two for other viewers in line (a session
// that just ended may hold the fourth a moment longer).
constexpr std::size_t kOtherRelayConnections = 2;
// How often a link looks at the line again while it waits.
constexpr std::chrono::milliseconds kLineTick{500};

// A punch datagram: not QUIC (bit 0x40 of the first byte clear), so every
// endpoint drops it silently.
constexpr std::array<std::uint8_t, 4> kPunch{0x00, 'z', 'p', 0x01};

// What the link waits for, from its helper tasks.
struct DoorChanged {};
struct Probed {
  std::uint64_t id;
  bool alive;
};
struct BudgetSpent {};
struct RelayDone {
  zelk::Result<HostLink> link;
};
struct Tick {};
using DirectEvent = std::variant<DoorChanged, Probed, BudgetSpent, RelayDone, Tick>;
using Events = zelk::Sender<DirectEvent>;

asio::awaitable<void> watch_door(std::shared_ptr<ViewerLobby> lobby, Events events) {
  for (;;) {
    if (events.try_send(DirectEvent{DoorChanged{}}) == zelk::SendStatus::Closed) co_return;
    co_await lobby->changed();
  }
}

asio::awaitable<void> budget_timer(std::chrono::milliseconds budget, Events events) {
  co_await zelk::sleep_for(budget);
  events.try_send(DirectEvent{BudgetSpent{}});
}

// Whether a held viewer's connection is alive: a viewer that died leaves its
// connection open at our end until the idle timeout, and must not win.
asio::awaitable<void> probe_task(Conn conn, std::uint64_t id, std::chrono::milliseconds limit, Events events) {
  const bool alive = co_await conn->answers_within(limit);
  events.try_send(DirectEvent{Probed{id, alive}});
}

// Punches toward the viewer's public endpoint from the engine's socket.
asio::awaitable<void> punch_viewer(std::shared_ptr<net::QuicEndpoint> endpoint, asio::ip::udp::endpoint target,
                                   LinkTimings t) {
  log::debug(kLog, "host punching toward viewer", {log::kv("target", net::socket_addr_text(target))});
  for (std::uint32_t i = 0; i < t.host_punches; ++i) {
    if (i > 0) co_await zelk::sleep_for(t.host_punch_interval);
    if (auto sent = endpoint->send_punch(target, kPunch, t.host_punch_hop_limit); !sent) {
      log::trace(kLog, "punch datagram not sent", {log::kv("error", sent.error())});
      co_return;
    }
  }
}

// The record's own relay session: its one leg of this host's, whoever
// dials it (the lobby keeps it), taken in at the door so that the
// connection outlives this link when the record goes back in line. Reports
// why the relay stage failed once no leg of the session is left to serve
// its viewer.
asio::awaitable<void> relay_task(LinkContext ctx, std::shared_ptr<ViewerLobby> lobby, net::RelayHint relay,
                                 net::Bytes key, std::chrono::milliseconds stream_wait, Events events) {
  const LinkTimings& t = ctx.timings;
  const RelayDialer attempt = lobby->relay_attempt();
  for (;;) {
    auto leg = co_await lobby->relay_leg(attempt, relay, key, t.relay_dial_limit, stream_wait);
    if (!leg) {
      events.try_send(DirectEvent{RelayDone{std::unexpected(leg.error())}});
      co_return;
    }
    // The door keeps how the leg ended; ask again once it has.
    co_await (*leg)->closed();
  }
}

// Wakes the link now and then: records in line reach their relay stage as
// time passes, and a record may come after its viewer's connection.
asio::awaitable<void> ticker(std::chrono::milliseconds period, Events events) {
  for (;;) {
    co_await zelk::sleep_for(period);
    if (events.try_send(DirectEvent{Tick{}}) == zelk::SendStatus::Closed) co_return;
  }
}

}  // namespace

LinkStages link_stages(const LinkTimings& t, bool relay, bool relay_only, std::chrono::milliseconds waited) {
  using std::chrono::milliseconds;
  const milliseconds budget = !relay ? t.direct_budget_without_relay : relay_only ? milliseconds(0) : t.direct_budget;
  const milliseconds direct_left = std::max(budget - waited, milliseconds(0));
  // Without a relay the direct phase is all there is: a late request still
  // gets the late window for the connection its viewer made meanwhile.
  if (!relay) return {std::max(direct_left, t.late_window), milliseconds(0)};
  const milliseconds stream_left = budget + t.relay_stream_wait - waited;
  return {direct_left, std::clamp(stream_left, std::min(t.late_window, t.relay_stream_wait), t.relay_stream_wait)};
}

LinkPath direct_path(const net::QuicConnection& conn, const net::IncomingConnect& incoming) {
  return net::endpoint_in_list(conn.remote_endpoint(), incoming.peer_local_endpoints) ? LinkPath::DirectLan
                                                                                      : LinkPath::Direct;
}

asio::awaitable<zelk::Result<HostLink>> establish_host_link(LinkContext ctx, net::IncomingConnect incoming,
                                                            FirstFrameCheck check, std::chrono::milliseconds waited) {
  ViewerDoor door;
  if (check) {
    door.admission = [check = std::move(check)](std::span<const std::uint8_t> frame,
                                                 const std::optional<net::Bytes>& relayed_for) {
      if (relayed_for) return DoorVerdict{DoorVerdict::Kind::Hold, *relayed_for, {}};
      return DoorVerdict{check(frame) ? DoorVerdict::Kind::Hold : DoorVerdict::Kind::NotAnnounced, {}, {}};
    };
  }
  co_return co_await establish_host_link(std::move(ctx), std::move(incoming), std::move(door), waited);
}

asio::awaitable<zelk::Result<HostLink>> establish_host_link(LinkContext ctx, net::IncomingConnect incoming,
                                                            ViewerDoor door, std::chrono::milliseconds waited) {
  const auto ex = co_await asio::this_coro::executor;
  const LinkTimings& t = ctx.timings;
  const auto relay = non_empty(incoming.relay);
  const bool relay_only = relay && relay_forced(ctx.env);
  const LinkStages stages = link_stages(t, relay.has_value(), relay_only, waited);
  log::info(kLog, "host awaiting inbound peer connection",
            {log::kv("budget", zelk::format_duration(stages.direct)), log::kv("waited", zelk::format_duration(waited))});

  const bool own_lobby = !door.lobby;
  std::shared_ptr<ViewerLobby> lobby = own_lobby ? std::make_shared<ViewerLobby>(ctx.endpoint, t) : door.lobby;
  auto channel = zelk::make_channel<DirectEvent>();
  auto& events = channel.first;
  auto& rx = channel.second;
  zelk::TaskGroup tasks;
  // The door stays open until the link is made, through the relay stage
  // too: a viewer whose dial came late (or that made it while this host was
  // busy) still wins.
  lobby->check_with(door.admission, door.servable);
  if (!relay_only) lobby->open();
  tasks.spawn(ex, watch_door(lobby, events), "host link door");
  if (door.dial_waiting_relays) tasks.spawn(ex, ticker(kLineTick, events), "host link tick");
  if (stages.direct.count() > 0) {
    tasks.spawn(ex, budget_timer(stages.direct, events), "host link budget");
    if (incoming.viewer_endpoint && t.host_punches > 0) {
      if (auto target = net::endpoint_to_socket_addr(*incoming.viewer_endpoint)) {
        tasks.spawn(ex, punch_viewer(ctx.endpoint, *target, t), "host punch");
      }
    }
  } else {
    events.try_send(DirectEvent{BudgetSpent{}});
  }

  std::optional<zelk::Result<HostLink>> outcome;
  bool relay_started = false;
  auto direct_over = [&](std::string why) {
    if (!relay) {
      outcome = zelk::fail(EngineError::no_peer_link(std::move(why)));
      return;
    }
    if (relay_started) return;
    relay_started = true;
    log::info(kLog, "host connecting via relay",
              {log::kv("relay", relay->relay_addr), log::kv("error", EngineError::no_peer_link(why).message()),
               log::kv("path", to_string(LinkPath::Relay))});
    tasks.spawn(ex, relay_task(ctx, lobby, *relay, incoming.viewer_pub_key, stages.relay_stream, events),
                "host relay dial");
  };
  // Other viewers in line may be waiting at the relay: their relay sessions
  // are dialed meanwhile, as many as the relay lets this device have beside
  // this record's own.
  auto dial_others = [&] {
    if (!door.dial_waiting_relays) return;
    const std::size_t have = lobby->relay_connections();
    if (have < kOtherRelayConnections) door.dial_waiting_relays(kOtherRelayConnections - have);
  };

  // Held viewers are probed once each; the first that answers takes the
  // link, and a viewer that does not is let go.
  std::set<std::uint64_t> probed;
  std::size_t probing = 0;
  auto fit_of = [&](const HeldViewer& v) { return door.fit ? door.fit(v) : ViewerFit::Own; };
  auto probe_held = [&] {
    // A held viewer that may not take the link now may later: its record
    // can come after its connection.
    for (const auto id : lobby->held()) {
      if (probed.contains(id)) continue;
      const HeldViewer* held = lobby->find(id);
      if (fit_of(*held) == ViewerFit::No) continue;
      probed.insert(id);
      ++probing;
      tasks.spawn(ex, probe_task(held->connection, id, t.peer_silence_limit, events), "host link probe");
    }
  };
  auto admit = [&](std::uint64_t id) {
    const HeldViewer* held = lobby->find(id);
    if (!held || fit_of(*held) == ViewerFit::No) return;
    auto v = lobby->take(id);
    const LinkPath path = v->relayed ? LinkPath::Relay : direct_path(*v->connection, incoming);
    log::info(kLog, "host accepted direct peer connection",
              {log::kv("remote", net::socket_addr_text(v->connection->remote_endpoint())),
               log::kv("path", to_string(path))});
    outcome = HostLink{std::move(v->connection), path, std::move(v->stream.send), std::move(v->stream.recv),
                       std::move(v->first_frame), std::move(v->key)};
  };
  // Why the relay stage failed, while a viewer at the door that may take
  // the link is still being probed: the link fails only once none is left.
  std::optional<zelk::Result<HostLink>> relay_failed;
  while (!outcome) {
    auto ev = co_await rx.recv();  // never the end: `events` lives here
    if (std::holds_alternative<DoorChanged>(*ev) || std::holds_alternative<Tick>(*ev)) {
      if (lobby->endpoint_closed() && !relay_started) direct_over("endpoint closed");
      dial_others();
      probe_held();
    } else if (auto* p = std::get_if<Probed>(&*ev)) {
      --probing;
      if (p->alive) {
        admit(p->id);
      } else if (const HeldViewer* gone = lobby->find(p->id)) {
        log::info(kLog, "a viewer at the door does not answer; letting it go",
                  {log::kv("remote", net::socket_addr_text(gone->connection->remote_endpoint()))});
        lobby->drop(p->id, "superseded");
      }
    } else if (std::holds_alternative<BudgetSpent>(*ev)) {
      direct_over("no direct connection within budget");
    } else if (auto* r = std::get_if<RelayDone>(&*ev)) {
      relay_failed = std::move(r->link);
      probe_held();
      if (probing > 0) {
        log::debug(kLog, "relay stage failed while a viewer at the door is probed",
                   {log::kv("error", relay_failed->error().message())});
      }
    }
    if (!outcome && relay_failed && probing == 0) outcome = std::move(relay_failed);
  }

  tasks.cancel_all();
  if (own_lobby) lobby->close("superseded");
  co_return std::move(*outcome);
}

}  // namespace zelk::core
