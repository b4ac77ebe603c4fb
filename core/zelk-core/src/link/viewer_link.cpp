/*
 * Brings up a viewer's QUIC link to a host in stages. First a ConnectRequest goes to the
 * rendezvous service. Then comes a race over the host's LAN candidates, then a hole-punch dial to
 * its public address, then the relay the service named. establish_viewer_link runs the stages in
 * that order and returns at the first one that yields a connection, tagged DirectLan, Direct or
 * Relay. lan_race spawns one race_dial per candidate plus one race_deadline, all feeding a single
 * channel, and ends on the first success, on the deadline, or once every candidate has failed.
 * Every failure except the service's refusal is passed through no_link.
 */
#include "link/viewer_link.hpp"

#include <chrono>

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zelk/base/log.hpp"
#include "engine_switches.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/base/channel.hpp"
#include "zelk/net/net_error.hpp"
#include "zelk/net/punch.hpp"
#include "zelk/net/relay.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/timeout.hpp"
#include "link/link_context.hpp"

namespace zelk::core {
namespace {

using asio::ip::udp;
using Conn = std::shared_ptr<net::QuicConnection>;

constexpr std::string_view kLog = "zelk_core::viewer_link";

// A terminal failure as the application sees it: NoPeerLink with the
// underlying text, keeping the underlying error as its source.
zelk::Error no_link(const zelk::Error& cause) {
  // An error that is already NoPeerLink is returned as it is, so a cause wrapped on an earlier
  // path is not wrapped a second time.
  if (const auto* e = cause.as<EngineError>(); e && e->kind == EngineError::Kind::NoPeerLink) return cause;
  EngineError e = EngineError::no_peer_link(cause.message());
  // The message carries the cause's text and source keeps the cause itself, so callers can still
  // inspect the underlying error.
  e.source = cause;
  return e;
}

// Formats the endpoints for the log as one bracketed list of quoted texts, using fmt's range
// support.
std::string addr_list(const std::vector<udp::endpoint>& addrs) {
  std::vector<std::string> texts;
  for (const auto& a : addrs) texts.push_back(net::socket_addr_text(a));
  return fmt::format("{}", texts);
}

// One candidate's dial, or the race's deadline.
struct RaceEvent {
  // The candidate that was dialed; it stays default for the deadline event, which never names one.
  udp::endpoint addr;
  std::optional<zelk::Result<Conn>> outcome;  // absent: the deadline passed
};

asio::awaitable<void> race_dial(net::DialParams params, zelk::Sender<RaceEvent> events) {
  // Copied before params is moved into punch_dial, because the event must still name the address
  // once the dial is over.
  const udp::endpoint addr = params.target;
  auto outcome = co_await net::punch_dial(std::move(params));
  RaceEvent ev{addr, std::move(outcome)};
  events.try_send(ev);  // refused once the race is decided: the connection goes with `ev`
}

// Posts the outcome-less event after budget; lan_race ends the whole race on it, even while dials
// are still running.
asio::awaitable<void> race_deadline(std::chrono::milliseconds budget, zelk::Sender<RaceEvent> events) {
  co_await zelk::sleep_for(budget);
  events.try_send(RaceEvent{});
}

// The winning connection together with the candidate that gave it, so the caller can log which LAN
// address answered.
struct RaceWin {
  Conn conn;
  udp::endpoint addr;
};

// Dials every candidate at once; the first connection wins, the rest are
// abandoned (a connection completed at the same moment is closed).
asio::awaitable<zelk::Result<RaceWin>> lan_race(const LinkContext& ctx, const std::vector<udp::endpoint>& candidates) {
  // The dials and the deadline are spawned on the executor this coroutine runs on.
  const auto ex = co_await asio::this_coro::executor;
  const LinkTimings& t = ctx.timings;
  const auto timed_out =
      zelk::Error::text("candidate race timed out after " + zelk::format_duration(t.lan_race_budget));
  // Without a budget the race is over before it starts.
  if (t.lan_race_budget.count() <= 0) co_return std::unexpected(timed_out);
  // A single channel carries both the dial results and the deadline, so one recv loop sees
  // whichever comes first.
  auto channel = zelk::make_channel<RaceEvent>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  zelk::TaskGroup dials;
  for (const auto& c : candidates) {
    net::DialParams params{.timeout = t.lan_attempt_timeout,
                           .target = c,
                           .endpoint = ctx.endpoint,
                           .attempts = t.lan_attempts,
                           .pause = t.punch_pause};
    dials.spawn(ex, race_dial(std::move(params), tx), "lan candidate dial");
  }
  // The deadline shares tx with the dials, so its event queues behind any results already sent.
  dials.spawn(ex, race_deadline(t.lan_race_budget, tx), "lan race deadline");

  // Counts the candidates still owed an answer. With three candidates that all fail, the third
  // failure brings this to zero and ends the race without waiting for the deadline.
  std::size_t remaining = candidates.size();
  std::optional<zelk::Error> last_error;
  for (;;) {
    auto ev = co_await rx.recv();  // never the end: `tx` lives here
    // The deadline event has no outcome: the race is lost with the timed-out text, whatever is
    // still dialing.
    if (!ev->outcome) co_return std::unexpected(timed_out);
    if (*ev->outcome) {
      log::debug(kLog, "candidate race won", {log::kv("addr", net::socket_addr_text(ev->addr))});
      co_return RaceWin{std::move(**ev->outcome), ev->addr};
    }
    log::trace(kLog, "candidate failed",
               {log::kv("addr", net::socket_addr_text(ev->addr)), log::kv("error", ev->outcome->error())});
    // Only the most recent failure is kept; earlier candidates' errors appear only in the trace
    // log.
    last_error = ev->outcome->error();
    if (--remaining == 0) {
      if (last_error) co_return std::unexpected(*last_error);
      co_return zelk::fail(net::NetError::punch_failed(t.lan_attempts));
    }
  }
}

// Logs the path and the remote address, then hands the link back unchanged; every successful stage
// returns through here.
asio::awaitable<zelk::Result<ViewerLink>> link_up(ViewerLink link) {
  log::info(kLog, "viewer peer link up",
            {log::kv("path", to_string(link.path)),
             log::kv("remote", net::socket_addr_text(link.connection->remote_endpoint()))});
  co_return link;
}

}  // namespace

// Precondition: the engine is registered, meaning ctx holds a rendezvous client. Otherwise the
// call fails at once with NoPeerLink, before anything is sent.
asio::awaitable<zelk::Result<ViewerLink>> establish_viewer_link(LinkContext ctx, PublicKey device_key,
                                                                std::string target) {
  if (!ctx.rendezvous) co_return zelk::fail(EngineError::no_peer_link("the engine is not registered"));
  const auto local = ctx.endpoint->local_endpoint();
  // A zero port is treated as no usable local address: none is passed to interface_endpoints, and
  // no own_port is given for candidate selection.
  const std::optional<udp::endpoint> local_addr =
      local.port() != 0 ? std::optional<udp::endpoint>(local) : std::nullopt;

  // 1-2. Ask the service to broker the connection.
  net::ConnectRequest request;
  request.target_id = target;
  request.viewer_pub_key.assign(device_key.begin(), device_key.end());
  request.local_endpoints = net::interface_endpoints(local_addr, ctx.interfaces);
  net::RendezvousMsg msg{std::move(request)};
  auto reply = co_await net::rendezvous_request(ctx.rendezvous, std::move(msg), ctx.request_timeout);
  // A transport failure, an empty body and a reply of the wrong variant all become NoPeerLink.
  if (!reply) co_return std::unexpected(no_link(reply.error()));
  if (std::holds_alternative<std::monostate>(reply->body)) co_return std::unexpected(no_link(net::NetError::empty_body()));
  auto* response = std::get_if<net::ConnectResponse>(&reply->body);
  if (!response) co_return std::unexpected(no_link(net::NetError::unexpected_variant()));
  // The service's refusal is the one failure not wrapped: it stays a Rendezvous error carrying the
  // service's text, for example "offline".
  if (!response->ok) co_return zelk::fail(EngineError::rendezvous(response->error));
  // Taken right after the answer, as the reference point for the public dial's head start below.
  const auto answered_at = std::chrono::steady_clock::now();

  log::info(kLog, "rendezvous brokered connect",
            {log::kv("target", target),
             log::kv("peer_endpoint", response->peer_endpoint ? net::debug_string(*response->peer_endpoint) : "none"),
             log::kv("peer_local_endpoints", response->peer_local_endpoints.size()),
             log::kv("same_public_ip", response->same_public_ip),
             log::kv("relay", response->relay ? response->relay->relay_addr : "none")});

  // 4. Prepare the stages.
  const auto relay = non_empty(response->relay);
  // A relay is forced only when one was actually offered. With a forced path but no relay, the
  // direct stages still run.
  const bool relay_only = relay && relay_forced(ctx.env);
  // Under some env settings no public endpoint comes back; the test with ZELK_E2E_BREAK_PUBLIC
  // reaches the relay without dialing the host.
  const auto public_endpoint = public_endpoint_broken(response->peer_endpoint, ctx.env);
  const auto own = net::local_ip_addrs(ctx.interfaces);
  const std::optional<std::uint16_t> own_port =
      local_addr ? std::optional<std::uint16_t>(local_addr->port()) : std::nullopt;
  // Decides which of the host's addresses to race on the LAN and which public address to punch. It
  // gets our own IPs and port, and whether both sides share a public IP.
  const auto set = net::peer_lan_candidates(response->peer_local_endpoints, public_endpoint, response->same_public_ip,
                                            own, own_port);
  log::info(kLog, "viewer candidate set",
            {log::kv("lan_candidates", addr_list(set.lan)),
             log::kv("public", set.public_addr ? net::socket_addr_text(*set.public_addr) : "none"),
             log::kv("same_public_ip", response->same_public_ip)});

  // Records why the direct stages failed. Every path that falls through to the relay stage sets
  // it, so the dereferences below always find a value.
  std::optional<zelk::Error> direct_error;
  if (relay_only) {
    direct_error = EngineError::no_peer_link("direct path disabled by ZELK_PEER_PATH=relay");
  } else {
    // 7. The host's local network.
    if (!set.lan.empty()) {
      auto won = co_await lan_race(ctx, set.lan);
      if (won) {
        log::info(kLog, "viewer reached host on the local network",
                  {log::kv("addr", net::socket_addr_text(won->addr)), log::kv("path", to_string(LinkPath::DirectLan))});
        ViewerLink link{std::move(won->conn), LinkPath::DirectLan};
        co_return co_await link_up(std::move(link));
      }
      // The LAN race's error is only logged; the error reported in the end comes from the public
      // stage.
      log::info(kLog, "no LAN candidate answered; trying the public endpoint", {log::kv("error", won.error())});
    }
    // 8. The host's public endpoint.
    if (!set.public_addr) {
      direct_error = EngineError::no_peer_link("no reachable endpoint");
    } else {
      // Behind another NAT the host's punches must go first; it heard of us
      // when we got the answer.
      const auto head_start = answered_at + ctx.timings.public_dial_delay - std::chrono::steady_clock::now();
      if (!response->same_public_ip && head_start > std::chrono::steady_clock::duration::zero()) {
        co_await zelk::sleep_for(head_start);
      }
      log::info(kLog, "viewer hole-punching to host", {log::kv("addr", net::socket_addr_text(*set.public_addr))});
      net::DialParams params{.timeout = ctx.timings.public_attempt_timeout,
                             .target = *set.public_addr,
                             .endpoint = ctx.endpoint,
                             .attempts = ctx.timings.public_attempts,
                             .pause = ctx.timings.punch_pause};
      // A single punch_dial, which makes its own public_attempts tries with punch_pause between
      // them.
      auto punched = co_await net::punch_dial(std::move(params));
      if (punched) {
        log::info(kLog, "viewer hole punch succeeded",
                  {log::kv("addr", net::socket_addr_text(*set.public_addr)),
                   log::kv("path", to_string(LinkPath::Direct))});
        ViewerLink link{std::move(*punched), LinkPath::Direct};
        co_return co_await link_up(std::move(link));
      }
      direct_error = punched.error();
    }
  }

  // 9. The relay.
  if (!relay) co_return std::unexpected(no_link(*direct_error));
  log::info(kLog, "direct punch failed; viewer connecting via relay",
            {log::kv("relay", relay->relay_addr), log::kv("error", *direct_error),
             log::kv("path", to_string(LinkPath::Relay))});
  // The relay is dialed from the same QUIC endpoint the direct attempts used.
  auto relayed = co_await net::connect_relay(ctx.endpoint, *relay);
  if (!relayed) co_return std::unexpected(no_link(relayed.error()));
  ViewerLink link{std::move(*relayed), LinkPath::Relay};
  co_return co_await link_up(std::move(link));
}

// Builds the context from the engine and sends the engine identity's public key as the device key.
asio::awaitable<zelk::Result<ViewerLink>> establish_viewer_link(std::shared_ptr<Engine> engine, std::string target) {
  auto ctx = link_context(*engine);
  const PublicKey key = engine->identity()->public_key();
  co_return co_await establish_viewer_link(std::move(ctx), key, std::move(target));
}

}  // namespace zelk::core
