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
using DirectEvent =
    std::variant<InboundAttempt, HandshakeDone, HandshakeFailed, ControlStream, BudgetSpent, EndpointClosed>;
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

asio::awaitable<zelk::Result<ControlStream>> direct_phase(const LinkContext& ctx, const net::IncomingConnect& incoming,
                                                          std::chrono::milliseconds budget, const FirstFrameCheck& check) {
  const auto ex = co_await asio::this_coro::executor;
  const LinkTimings& t = ctx.timings;
  auto channel = zelk::make_channel<DirectEvent>();
  auto& events = channel.first;
  auto& rx = channel.second;
  std::vector<Conn> accepted;
  zelk::TaskGroup tasks;
  tasks.spawn(ex, budget_timer(budget, events), "host link budget");
  tasks.spawn(ex, accept_loop(ctx.endpoint, events), "host link accept");
  if (incoming.viewer_endpoint && t.host_punches > 0) {
    if (auto target = net::endpoint_to_socket_addr(*incoming.viewer_endpoint)) {
      tasks.spawn(ex, punch_viewer(ctx.endpoint, *target, t), "host punch");
    }
  }

  std::optional<zelk::Result<ControlStream>> outcome;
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
      outcome = std::move(*c);
    } else if (std::holds_alternative<BudgetSpent>(*ev)) {
      outcome = zelk::fail(EngineError::no_peer_link("no direct connection within budget"));
    } else {
      outcome = zelk::fail(EngineError::no_peer_link("endpoint closed"));
    }
  }

  tasks.cancel_all();
  const Conn winner = *outcome ? (*outcome)->conn : nullptr;
  for (auto& conn : accepted) {
    if (conn != winner) conn->close(0, "superseded");
  }
  co_return std::move(*outcome);
}

asio::awaitable<zelk::Result<HostLink>> via_relay(const LinkContext& ctx, const net::RelayHint& relay) {
  const LinkTimings& t = ctx.timings;
  auto dialed = co_await zelk::with_timeout(net::connect_relay(ctx.endpoint, relay), t.relay_dial_limit);
  if (!dialed) {
    co_return zelk::fail(
        EngineError::no_peer_link("relay did not answer within " + zelk::format_duration(t.relay_dial_limit)));
  }
  if (!*dialed) co_return std::unexpected((*dialed).error());
  Conn conn = std::move(**dialed);
  auto stream = co_await zelk::with_timeout(conn->accept_bi(), t.relay_stream_wait);
  if (!stream) co_return zelk::fail(EngineError::no_peer_link("viewer never opened a control stream via the relay"));
  if (!*stream) co_return zelk::fail(EngineError::net(zelk::Error((*stream).error())));
  co_return HostLink{std::move(conn), LinkPath::Relay, std::move((*stream)->send), std::move((*stream)->recv),
                     std::nullopt};
}

}  // namespace

asio::awaitable<zelk::Result<HostLink>> establish_host_link(LinkContext ctx, net::IncomingConnect incoming,
                                                            FirstFrameCheck check) {
  const auto relay = non_empty(incoming.relay);
  const std::chrono::milliseconds budget = !relay                ? ctx.timings.direct_budget_without_relay
                                           : relay_forced(ctx.env) ? std::chrono::milliseconds(0)
                                                                   : ctx.timings.direct_budget;
  log::info(kLog, "host awaiting inbound peer connection", {log::kv("budget", zelk::format_duration(budget))});

  // With no budget the direct phase is over before it starts.
  zelk::Result<ControlStream> direct = zelk::fail(EngineError::no_peer_link("no direct connection within budget"));
  if (budget.count() > 0) direct = co_await direct_phase(ctx, incoming, budget, check);
  if (direct) {
    const auto remote = direct->conn->remote_endpoint();
    const LinkPath path =
        net::endpoint_in_list(remote, incoming.peer_local_endpoints) ? LinkPath::DirectLan : LinkPath::Direct;
    log::info(kLog, "host accepted direct peer connection",
              {log::kv("remote", net::socket_addr_text(remote)), log::kv("path", to_string(path))});
    co_return HostLink{std::move(direct->conn), path, std::move(direct->stream.send), std::move(direct->stream.recv),
                       std::move(direct->first_frame)};
  }
  if (!relay) co_return std::unexpected(direct.error());
  log::info(kLog, "host connecting via relay",
            {log::kv("relay", relay->relay_addr), log::kv("error", direct.error()),
             log::kv("path", to_string(LinkPath::Relay))});
  co_return co_await via_relay(ctx, *relay);
}

}  // namespace zelk::core
