#include "link/host_link.hpp"

#include <array>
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

// A punch datagram: not QUIC (bit 0x40 of the first byte clear), so every
// endpoint drops it silently.
constexpr std::array<std::uint8_t, 4> kPunch{0x00, 'z', 'p', 0x01};

// What the direct phase waits for, from its helper tasks.
struct InboundAttempt {
  Conn conn;
};
struct HandshakeDone {
  Conn conn;
};
struct HandshakeFailed {
  std::string text;
};
struct ControlStream {
  Conn conn;
  net::QuicBiStream stream;
  std::optional<net::Bytes> first_frame;
};
struct BudgetSpent {};
struct EndpointClosed {};
struct RelayDone {
  zelk::Result<HostLink> link;
};
using DirectEvent = std::variant<InboundAttempt, HandshakeDone, HandshakeFailed, ControlStream, BudgetSpent,
                                 EndpointClosed, RelayDone>;
using Events = zelk::Sender<DirectEvent>;

asio::awaitable<void> accept_loop(std::shared_ptr<net::QuicEndpoint> endpoint, Events events) {
  for (;;) {
    auto attempt = co_await endpoint->accept();
    if (!attempt) {
      if (endpoint->is_closed()) events.try_send(DirectEvent{EndpointClosed{}});
      co_return;
    }
    DirectEvent ev{InboundAttempt{std::move(*attempt)}};
    if (events.try_send(ev) == zelk::SendStatus::Closed) co_return;
  }
}

asio::awaitable<void> budget_timer(std::chrono::milliseconds budget, Events events) {
  co_await zelk::sleep_for(budget);
  events.try_send(DirectEvent{BudgetSpent{}});
}

// Completes one inbound handshake, within `limit`.
asio::awaitable<void> accept_inbound_task(Conn conn, std::string remote, Events events, std::chrono::milliseconds limit) {
  auto done = co_await zelk::with_timeout(conn->handshake(), limit);
  DirectEvent ev = !done         ? DirectEvent{HandshakeFailed{remote + ": handshake timed out"}}
                   : !*done      ? DirectEvent{HandshakeFailed{remote + ": " + done->error().message()}}
                                 : DirectEvent{HandshakeDone{std::move(conn)}};
  events.try_send(ev);
}

// The viewer's control stream on one accepted connection; with a check, only
// when its first frame passes.
asio::awaitable<std::optional<ControlStream>> open_control_stream(Conn conn, const FirstFrameCheck& check) {
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return std::nullopt;
  log::debug(kLog, "inbound control stream opened",
             {log::kv("remote", net::socket_addr_text(conn->remote_endpoint()))});
  ControlStream opened{conn, std::move(*stream), std::nullopt};
  if (!check) co_return opened;
  auto frame = co_await read_handshake_frame(*opened.stream.recv);
  if (!frame) co_return std::nullopt;  // the end of the phase closes it
  if (!check(*frame)) {
    log::info(kLog, "inbound connection is not the announced viewer",
              {log::kv("remote", net::socket_addr_text(conn->remote_endpoint()))});
    conn->close(0, "not the announced viewer");
    co_return std::nullopt;
  }
  opened.first_frame = std::move(*frame);
  co_return opened;
}

asio::awaitable<void> control_stream_task(Conn conn, Events events, std::chrono::milliseconds wait,
                                          FirstFrameCheck check) {
  auto opened = co_await zelk::value_within(open_control_stream(std::move(conn), check), wait);
  if (!opened) co_return;
  DirectEvent ev{std::move(*opened)};
  events.try_send(ev);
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

asio::awaitable<zelk::Result<HostLink>> via_relay(const LinkContext& ctx, const net::RelayHint& relay,
                                                  std::chrono::milliseconds stream_wait) {
  const LinkTimings& t = ctx.timings;
  auto dialed = co_await zelk::with_timeout(net::connect_relay(ctx.endpoint, relay), t.relay_dial_limit);
  if (!dialed) {
    co_return zelk::fail(
        EngineError::no_peer_link("relay did not answer within " + zelk::format_duration(t.relay_dial_limit)));
  }
  if (!*dialed) co_return std::unexpected((*dialed).error());
  Conn conn = std::move(**dialed);
  auto stream = co_await zelk::with_timeout(conn->accept_bi(), stream_wait);
  if (!stream) co_return zelk::fail(EngineError::no_peer_link("viewer never opened a control stream via the relay"));
  if (!*stream) co_return zelk::fail(EngineError::net(zelk::Error((*stream).error())));
  co_return HostLink{std::move(conn), LinkPath::Relay, std::move((*stream)->send), std::move((*stream)->recv),
                     std::nullopt};
}

asio::awaitable<void> relay_task(LinkContext ctx, net::RelayHint relay, std::chrono::milliseconds stream_wait,
                                 Events events) {
  // Named, not a temporary inside the event: g++ 12 destroys such a
  // co_await result twice.
  zelk::Result<HostLink> link = co_await via_relay(ctx, relay, stream_wait);
  DirectEvent ev{RelayDone{std::move(link)}};
  events.try_send(ev);
}

// How long each stage waits, counted from the viewer's request: a request
// that waited in line behind others has had its viewer dialing (or waiting
// at the relay) all that time.
struct Stages {
  std::chrono::milliseconds direct;
  std::chrono::milliseconds relay_stream;
};

Stages stages_for(const LinkTimings& t, bool relay, bool relay_only, std::chrono::milliseconds waited) {
  using std::chrono::milliseconds;
  const milliseconds budget = !relay ? t.direct_budget_without_relay : relay_only ? milliseconds(0) : t.direct_budget;
  const milliseconds direct_left = std::max(budget - waited, milliseconds(0));
  // Without a relay the direct phase is all there is: a late request still
  // gets the late window for the connection its viewer made meanwhile.
  if (!relay) return {std::max(direct_left, t.late_window), milliseconds(0)};
  const milliseconds stream_left = budget + t.relay_stream_wait - waited;
  return {direct_left, std::clamp(stream_left, std::min(t.late_window, t.relay_stream_wait), t.relay_stream_wait)};
}

}  // namespace

asio::awaitable<zelk::Result<HostLink>> establish_host_link(LinkContext ctx, net::IncomingConnect incoming,
                                                            FirstFrameCheck check, std::chrono::milliseconds waited) {
  const auto ex = co_await asio::this_coro::executor;
  const LinkTimings& t = ctx.timings;
  const auto relay = non_empty(incoming.relay);
  const bool relay_only = relay && relay_forced(ctx.env);
  const Stages stages = stages_for(t, relay.has_value(), relay_only, waited);
  log::info(kLog, "host awaiting inbound peer connection",
            {log::kv("budget", zelk::format_duration(stages.direct)), log::kv("waited", zelk::format_duration(waited))});

  auto channel = zelk::make_channel<DirectEvent>();
  auto& events = channel.first;
  auto& rx = channel.second;
  std::vector<Conn> accepted;
  zelk::TaskGroup tasks;
  // Inbound connections are taken in until the link is made, through the
  // relay stage too: a viewer whose dial came late (or that made it while
  // this host was busy) still wins.
  if (!relay_only) tasks.spawn(ex, accept_loop(ctx.endpoint, events), "host link accept");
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
    tasks.spawn(ex, relay_task(ctx, *relay, stages.relay_stream, events), "host relay dial");
  };
  while (!outcome) {
    auto ev = co_await rx.recv();  // never the end: `events` lives here
    if (auto* a = std::get_if<InboundAttempt>(&*ev)) {
      auto remote = net::socket_addr_text(a->conn->remote_endpoint());
      log::debug(kLog, "inbound QUIC handshake started", {log::kv("remote", remote)});
      tasks.spawn(ex, accept_inbound_task(std::move(a->conn), std::move(remote), events, t.inbound_handshake_limit),
                  "inbound handshake");
    } else if (auto* h = std::get_if<HandshakeDone>(&*ev)) {
      log::debug(kLog, "inbound handshake completed; waiting for its control stream",
                 {log::kv("remote", net::socket_addr_text(h->conn->remote_endpoint()))});
      accepted.push_back(h->conn);
      tasks.spawn(ex, control_stream_task(std::move(h->conn), events, t.control_stream_wait, check),
                  "control stream wait");
    } else if (auto* f = std::get_if<HandshakeFailed>(&*ev)) {
      log::debug(kLog, "inbound handshake failed; still waiting", {log::kv("error", f->text)});
    } else if (auto* c = std::get_if<ControlStream>(&*ev)) {
      const auto remote = c->conn->remote_endpoint();
      const LinkPath path =
          net::endpoint_in_list(remote, incoming.peer_local_endpoints) ? LinkPath::DirectLan : LinkPath::Direct;
      log::info(kLog, "host accepted direct peer connection",
                {log::kv("remote", net::socket_addr_text(remote)), log::kv("path", to_string(path))});
      outcome = HostLink{std::move(c->conn), path, std::move(c->stream.send), std::move(c->stream.recv),
                         std::move(c->first_frame)};
    } else if (std::holds_alternative<BudgetSpent>(*ev)) {
      direct_over("no direct connection within budget");
    } else if (std::holds_alternative<EndpointClosed>(*ev)) {
      if (relay_started) continue;  // the relay stage ends on its own
      direct_over("endpoint closed");
    } else if (auto* r = std::get_if<RelayDone>(&*ev)) {
      outcome = std::move(r->link);
    }
  }

  tasks.cancel_all();
  const Conn winner = *outcome ? (*outcome)->connection : nullptr;
  for (auto& conn : accepted) {
    if (conn != winner) conn->close(0, "superseded");
  }
  co_return std::move(*outcome);
}

}  // namespace zelk::core
