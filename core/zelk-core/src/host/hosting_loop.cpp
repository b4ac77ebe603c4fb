/*
 * Runs the host event loop. It waits on the engine's line of announced viewers, takes the
 * engine-wide turn lock and takes one record. It then reports the knock and either reports a
 * refusal already made at the door or drives the connection, after which it empties the writer
 * slot and trims the heap. Stopping works through the keep channel: once every sender is gone,
 * keep.recv() completes and the loop quits at its next wait or check. start_hosting_run builds the
 * run's state and both channels, stops the engine's previous run and spawns this loop.
 */
#include "host/hosting_loop.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "zelk/base/log.hpp"
#include "trust/device_key.hpp"
#include "zelk/core/engine_error.hpp"
#include "heap_trim.hpp"
#include "host/announced_viewers.hpp"
#include "host/host_handshake.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/timeout.hpp"
#include "link/link_context.hpp"

namespace zelk::core {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kLog = "zelk_core::host";

void log_incoming(const net::IncomingConnect& incoming, const std::string& from) {
  const std::string endpoint = incoming.viewer_endpoint ? net::endpoint_text(*incoming.viewer_endpoint) : "none";
  // The relay address is logged only when non_empty finds a relay in the record.
  if (auto relay = non_empty(incoming.relay)) {
    log::info(kLog, "incoming connect",
              {log::kv("from", from), log::kv("viewer_endpoint", endpoint),
               log::kv("viewer_local_endpoints", incoming.peer_local_endpoints.size()),
               log::kv("same_public_ip", incoming.same_public_ip), log::kv("relay", relay->relay_addr)});
  } else {
    log::info(kLog, "incoming connect",
              {log::kv("from", from), log::kv("viewer_endpoint", endpoint),
               log::kv("viewer_local_endpoints", incoming.peer_local_endpoints.size()),
               log::kv("same_public_ip", incoming.same_public_ip)});
  }
}

asio::awaitable<void> report_failure(EventSender& events, const zelk::Error& error) {
  // A recognised security error yields a SecurityAlert first; the Error event with the "session
  // error: " prefix follows in every case.
  if (auto alert = security_alert_text(error)) {
    SessionEvent event = event::SecurityAlert{std::move(*alert)};
    co_await emit(events, std::move(event));
  }
  SessionEvent event = event::Error{"session error: " + error.message()};
  co_await emit(events, std::move(event));
}

}  // namespace

asio::awaitable<void> run_host_events(std::shared_ptr<Engine> engine, std::shared_ptr<HostingRunState> run,
                                      EventSender events, HostOptions options, zelk::Receiver<std::monostate> keep) {
  AnnouncedViewers& line = engine->announced_viewers();
  auto stopped = [&] {
    log::info(kLog, "hosting run stopped");
    // Emptying the event slot drops the state's copy of the sender, so the owner's stream can end
    // once the loop's own sender goes too.
    run->set_events(std::nullopt);
  };
  for (;;) {
    // A run stopped while it linked puts its request back in line, so the
    // line is never what tells it to stop.
    if (keep.senders_gone()) {
      stopped();
      co_return;
    }
    // The line and the stop signal race; index 1 means keep.recv() finished first because the run
    // was stopped.
    auto waited = co_await (line.wait() || keep.recv());
    if (waited.index() == 1) {
      stopped();
      co_return;
    }
    // A false wait result means the line has closed, so the rendezvous link is gone. This path
    // also empties the event slot, but without the "hosting run stopped" log.
    if (!std::get<0>(waited)) {
      SessionEvent ended = event::Ended{"rendezvous link closed"};
      co_await emit(events, std::move(ended));
      run->set_events(std::nullopt);
      co_return;
    }
    // One record at a time among all of the engine's runs: a run that
    // replaced this one may still be serving its last.
    auto turn = co_await (line.turn().lock() || keep.recv());
    // The stop is checked again after the lock is won, since the run can be stopped while it waits
    // for its turn.
    if (turn.index() == 1 || keep.senders_gone()) {
      stopped();
      co_return;
    }
    std::optional<AnnouncedViewers::Next> next = line.take_next();
    if (!next) continue;  // another run took it

    const net::IncomingConnect& incoming = next->received.record;
    const std::string from = short_fingerprint(incoming.viewer_pub_key);
    log_incoming(incoming, from);
    SessionEvent knock = event::IncomingConnect{from};
    co_await emit(events, std::move(knock));
    if (const auto& refusal = next->refused_at_door) {
      // Its viewer has had this answer at the door already.
      log::info(kLog, "viewer was refused at the door", {log::kv("from", from), log::kv("code", refusal->code)});
      co_await report_failure(events, zelk::Error(rejected(refusal->code, refusal->message)));
      continue;
    }

    // The session password is copied here, so set_session_password takes effect from the next
    // connection. The connection also watches the same keep receiver through `stop`.
    HostContext ctx{
        .engine = engine,
        .run = run,
        .events = events,
        .link = link_context(*engine),
        .host_id = engine->device_id(),
        .session_password = run->session_password(),
        .personal = engine->config().personal,
        .options = options,
        .stop = &keep,
    };
    auto served = co_await drive_host_connection(std::move(ctx), std::move(next->received));
    if (!served) co_await report_failure(events, served.error());
    // The writer slot is emptied whatever the connection's result, so chat and file sends fail
    // with stream_closed until the next admission fills it.
    run->set_writer(nullptr);
    trim_heap_after_session();
  }
}

HostingHandle start_hosting_run(std::shared_ptr<Engine> engine, std::string session_password, HostOptions options) {
  auto [sender, receiver] = make_event_channel();
  // The state holds the sending end and the loop holds the receiver, so stop() dropping the
  // state's sender is what the loop sees as senders gone.
  auto [keep, kept] = zelk::make_channel<std::monostate>(1);
  auto run = std::make_shared<HostingRunState>(engine->executor(), std::move(session_password), std::move(keep));
  run->set_events(sender);
  // The previous run is only told to stop; a session it is still serving finishes, and this run's
  // loop waits for the turn lock meanwhile.
  if (auto previous = engine->replace_hosting_run(run).lock()) previous->stop();
  auto ex = engine->executor();
  // The detached loop holds its own engine and run pointers, keeping both alive until it returns.
  zelk::spawn_task(ex, run_host_events(std::move(engine), run, std::move(sender), std::move(options), std::move(kept)),
                   "host events")
      .detach();
  return HostingHandle(std::move(run), std::move(receiver));
}

}  // namespace zelk::core
