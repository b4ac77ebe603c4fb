/*
 * Takes a viewer who has proved the session password through to the end of the session. It first
 * settles consent: a personal host, or an engine that needs no consent, grants the configured
 * permissions, and otherwise the run state's consent asks and waits up to consent_wait. The
 * verdict goes out sealed on the control stream. A refusal emits Ended and closes once the viewer
 * has had the verdict. A grant emits Authenticated and registers the writer and connection with
 * the run state. Video and statistics tasks then start on shared cells, and the control reader
 * runs until the session ends, after which both tasks are cancelled and Ended is emitted.
 */
#include "host/hosted_session.hpp"

#include <asio/this_coro.hpp>

#include "zelk/base/log.hpp"
#include "control_writer.hpp"
#include "host/host_control.hpp"
#include "host/host_stats.hpp"
#include "host/host_video.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/timeout.hpp"
#include "host/hosting_run_state.hpp"
#include "live_session.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::host";
// Used both as the verdict's error text and as the Ended event's reason, so viewer and host report
// a refusal in the same words.
constexpr std::string_view kDeclined = "declined by the host";
constexpr std::string_view kHostEnded = "host ended session";

// Seals an AuthResult inside a control message with the session's send cipher: ok plus the granted
// permissions when consent was given, otherwise only the declined text.
asio::awaitable<std::expected<void, EngineError>> send_verdict(HostedSession& s,
                                                               const std::optional<net::Permissions>& granted) {
  net::AuthResult verdict;
  if (granted) {
    verdict.ok = true;
    verdict.granted = *granted;
  } else {
    verdict.error = std::string(kDeclined);
  }
  net::ControlMsg msg{0, std::move(verdict)};
  const net::Bytes bytes = net::encode_control_msg(msg);
  co_return co_await send_sealed(*s.send, *s.send_cipher, MessageType::Control, bytes);
}

// Ends the session as the host's own end does: for a process that stops its
// runtime with the session still running.
asio::awaitable<void> end_before_exit(std::weak_ptr<HostingRunState> weak) {
  // The hook holds a weak pointer so that it never keeps the run state alive; if that state is
  // already gone there is nothing to end.
  if (auto run = weak.lock()) co_await run->end_session_here();
}

}  // namespace

asio::awaitable<zelk::Result<void>> run_hosted_session(HostContext& ctx, std::shared_ptr<net::QuicConnection> conn,
                                                       HostedSession session) {
  Engine& engine = *ctx.engine;
  HostingRunState& run = *ctx.run;
  const HostTimings& t = ctx.options.timings;
  log::info(kLog, "viewer proved the session password", {log::kv("peer", session.peer_name)});

  ConsentDecision granted;
  if (ctx.personal || !engine.consent_required()) {
    granted = ctx.options.permissions;
  } else {
    granted = co_await run.consent().request(ctx.events, session.peer_name, t.consent_wait);
  }

  // If the verdict cannot be written the session ends with that error, before any event is emitted
  // or task started.
  if (auto sent = co_await send_verdict(session, granted); !sent) co_return zelk::fail(sent.error());

  if (!granted) {
    log::info(kLog, "viewer declined by the host", {log::kv("peer", session.peer_name)});
    SessionEvent ended = event::Ended{std::string(kDeclined)};
    co_await emit(ctx.events, std::move(ended));
    // Closing at once would drop the verdict still in flight: let the viewer
    // acknowledge it first.
    co_await session.send->finish();
    co_await zelk::with_timeout(session.send->stopped(), t.close_wait);
    conn->close(0, "declined");
    co_return zelk::Result<void>{};
  }

  SessionEvent authenticated = event::Authenticated{*granted};
  co_await emit(ctx.events, std::move(authenticated));
  log::info(kLog, "host authenticated a viewer", {log::kv("peer", session.peer_name)});

  // The writer takes over the send stream. It is registered together with the connection, and
  // end_hosting_session later takes the connection out of that slot.
  auto writer = std::make_shared<ControlWriter>(std::move(session.send), session.send_cipher, t.session);
  run.set_writer(writer);
  run.set_conn(conn);

  auto cells = std::make_shared<HostSessionCells>();
  const MediaFactory media = ctx.options.media ? *ctx.options.media : media_from_env(engine.config().env);
  const auto ex = co_await asio::this_coro::executor;
  // The hook stays armed until this function returns, so the session is ended properly if the
  // runtime stops while the control reader is still waiting.
  const LiveSession live(ex, [weak = std::weak_ptr(ctx.run)] { return end_before_exit(weak); });
  VideoTask video_task{conn, session.send_cipher, cells, *granted, media, t, ctx.events};
  // Video and statistics run beside the control reader and all three share `cells`; neither task's
  // outcome ends the session, which ends only when the reader returns.
  zelk::TaskHandle video = zelk::spawn_task(ex, run_host_video(std::move(video_task)), "host video");
  zelk::TaskHandle stats = zelk::spawn_task(ex, run_host_stats(cells, ctx.events, t.stats_interval), "host stats");

  auto run_ref = ctx.run;
  ControlReader reader{
      .recv = std::move(session.recv),
      .recv_cipher = session.recv_cipher,
      .events = ctx.events,
      .writer = writer,
      .cells = cells,
      .granted = *granted,
      .input_sink = media.input_sink,
      .env = engine.config().env,
      .input_observer = [run_ref] { return run_ref->input_observer(); },
  };
  auto end = co_await run_host_control_reader(std::move(reader));

  video.cancel();
  stats.cancel();
  // end_hosting_session took the connection out of its slot (a later session
  // cannot have replaced it yet); the viewer may have closed it after reading
  // the host's SessionEnd, before the host did.
  const bool by_host = run.conn() != conn;
  conn->close(0, "session ended");
  // The reason defaults to the reader's own end text or its error, but a session that the host
  // ended reports kHostEnded instead.
  std::string text = end ? *end : "control loop error: " + end.error().message();
  if (by_host) text = std::string(kHostEnded);
  SessionEvent ended = event::Ended{std::move(text)};
  co_await emit(ctx.events, std::move(ended));
  co_return zelk::Result<void>{};
}

}  // namespace zelk::core
