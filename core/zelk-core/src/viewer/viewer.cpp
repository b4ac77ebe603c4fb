#include "zelk/core/viewer.hpp"
#include "viewer/open_viewer_session.hpp"

#include <filesystem>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "zelk/base/log.hpp"
#include "file_send.hpp"
#include "heap_trim.hpp"
#include "live_session.hpp"
#include "viewer/viewer_control.hpp"
#include "link/viewer_link.hpp"
#include "viewer/viewer_video.hpp"
#include "wall_clock.hpp"
#include "zelk/wire/session_msg.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/timeout.hpp"
#include "viewer/authenticated_link.hpp"
#include "viewer/viewer_deadline.hpp"
#include "viewer/viewer_handshake.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::viewer";

using Session = std::shared_ptr<ViewerSession>;

// What the command task needs of the session; it lives on the strand.
struct SessionCore {
  std::shared_ptr<net::QuicConnection> conn;
  std::shared_ptr<ControlWriter> writer;
  EventSender events;
  std::uint64_t next_seq = 1;
  net::Permissions granted;
};

asio::awaitable<std::expected<void, EngineError>> send_control(SessionCore& core, net::ControlMsg::Body body) {
  net::ControlMsg msg{core.next_seq++, std::move(body)};
  net::Bytes bytes = net::encode_control_msg(msg);
  co_return co_await core.writer->send(MessageType::Control, std::move(bytes));
}

asio::awaitable<zelk::Result<void>> send_chat(SessionCore& core, std::string text) {
  // One clock reading: the line and its echo carry the same id and time.
  const std::uint64_t t = now_millis();
  net::ChatMsg msg{chat_id(t), std::move(text), static_cast<std::int64_t>(t), false};
  net::Bytes bytes = net::encode_chat_msg(msg);
  if (auto sent = co_await core.writer->send(MessageType::Chat, std::move(bytes)); !sent) {
    co_return zelk::fail(sent.error());
  }
  SessionEvent echo = event::Chat{ChatMessage{std::move(msg.id), std::move(msg.text), msg.ts, true}};
  co_await emit(core.events, std::move(echo));
  co_return zelk::Result<void>{};
}

// Without the files permission the host refuses every file: failed here at
// once, rather than sent and refused.
asio::awaitable<zelk::Result<void>> refuse_file(SessionCore& core, const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) name = path;
  log::info(kLog, "file not sent: the host did not grant file transfer", {log::kv("name", name)});
  SessionEvent failed =
      event::FileFailed{"", std::move(name), std::string(kFilesNotPermitted), TransferDirection::Outgoing};
  co_await emit(core.events, std::move(failed));
  co_return zelk::fail(rejected("files_not_permitted", std::string(kFilesNotPermitted)));
}

// The host reads everything sent before SessionEnd, and SessionEnd itself,
// before the connection closes.
asio::awaitable<zelk::Result<void>> disconnect(SessionCore& core) {
  net::ControlMsg end{core.next_seq++, net::SessionEnd{"viewer disconnected"}};
  net::Bytes bytes = net::encode_control_msg(end);
  co_await core.writer->end(std::move(bytes));
  core.conn->close(0, "bye");
  co_return zelk::Result<void>{};
}

asio::awaitable<zelk::Result<void>> execute(SessionCore& core, SessionCommand command) {
  if (auto* c = std::get_if<command::Control>(&command)) {
    auto sent = co_await send_control(core, std::move(c->body));
    if (!sent) co_return zelk::fail(sent.error());
    co_return zelk::Result<void>{};
  }
  if (auto* chat = std::get_if<command::Chat>(&command)) co_return co_await send_chat(core, std::move(chat->text));
  if (auto* file = std::get_if<command::SendFile>(&command)) co_return co_await refuse_file(core, file->path);
  co_return co_await disconnect(core);
}

// Ends the session as its disconnect does, unless it has ended already: for
// a process that stops its runtime with the session still running.
asio::awaitable<void> end_before_exit(std::weak_ptr<SessionCore> weak) {
  auto core = weak.lock();
  if (!core || core->conn->close_info()) co_return;
  co_await disconnect(*core);
}

// Runs the session's commands one after another, in the order they were
// queued. A file send only starts its transfer here, which prepares the file
// (hashing it whole takes seconds per GiB) and answers the command itself,
// while the commands behind it go on. Once the session is released and its
// last command has run, nobody can end the session any more: it is closed
// here, after what was sent has been delivered, rather than left running
// unseen (holding the host's one session slot).
asio::awaitable<void> run_commands(std::shared_ptr<SessionCore> shared,
                                   zelk::Receiver<ViewerSession::QueuedCommand> queue) {
  const auto executor = co_await asio::this_coro::executor;
  SessionCore& core = *shared;
  const LiveSession live(executor, [weak = std::weak_ptr(shared)] { return end_before_exit(weak); });
  for (;;) {
    auto item = co_await queue.recv();
    if (!item) {
      co_await core.writer->drain();
      core.conn->close(0, "session ended");
      trim_heap_after_session();
      co_return;
    }
    if (auto* file = std::get_if<command::SendFile>(&item->command); file && core.granted.files) {
      begin_file_send(executor, core.writer, core.events, std::move(file->path), std::move(item->reply));
      continue;
    }
    zelk::Result<void> result = co_await execute(core, std::move(item->command));
    item->reply.try_send(result);
  }
}

asio::awaitable<zelk::Result<void>> wait_for(CommandTicket ticket) { co_return co_await ticket.wait(); }

asio::awaitable<zelk::Result<Session>> connect_on_strand(std::shared_ptr<Engine> engine, std::string peer_id,
                                                         std::string password, ViewerOptions options) {
  const Deadline deadline(options.connect_limit);

  // 1. What this device knows of the PC.
  std::optional<PublicKey> pinned;
  if (auto host = engine->trust()->find_pinned_host(peer_id)) {
    pinned = host->key;
  } else if (engine->config().personal) {
    co_return zelk::fail(EngineError::not_paired_locally());
  }

  // 2. The peer link, its control stream and the handshake.
  auto linked = co_await link_and_authenticate(engine, peer_id, std::move(password), pinned, false, deadline,
                                               FailedAuthClose{1, "auth failed"});
  if (!linked) co_return std::unexpected(linked.error());
  log::info(kLog, "viewer authenticated to host");

  // 3. The session.
  co_return open_viewer_session(engine->executor(), engine->executor().get_inner_executor(),
                                std::move(linked->connection), linked->path, std::move(linked->auth),
                                engine->config().env, options);
}

}  // namespace

asio::awaitable<zelk::Result<void>> CommandTicket::wait() {
  auto outcome = co_await reply_.recv();
  if (!outcome) co_return zelk::fail(EngineError::stream_closed());
  co_return std::move(*outcome);
}

ViewerSession::ViewerSession(Parts parts)
    : events_(std::move(parts.events)),
      sender_(std::move(parts.sender)),
      commands_(std::move(parts.commands)),
      path_(parts.path),
      permissions_(parts.permissions),
      peer_(parts.peer) {}

std::optional<EventReceiver> ViewerSession::take_events() {
  std::lock_guard lock(events_mu_);
  return events_.take();
}

CommandTicket ViewerSession::submit(SessionCommand command) {
  auto [reply, outcome] = zelk::make_channel<zelk::Result<void>>(1);
  QueuedCommand item{std::move(command), std::move(reply)};
  // Unbounded: only refused once the command task is gone, and then the
  // ticket reports it.
  commands_.try_send(item);
  return CommandTicket(std::move(outcome));
}

asio::awaitable<zelk::Result<void>> ViewerSession::run(SessionCommand command) {
  return wait_for(submit(std::move(command)));
}

std::shared_ptr<ViewerSession> open_viewer_session(asio::any_io_executor strand, asio::any_io_executor work,
                                                   std::shared_ptr<net::QuicConnection> conn, LinkPath path,
                                                   ViewerAuthOutcome auth, EnvLookup env, ViewerOptions options) {
  auto [events, receiver] = make_event_channel();
  SessionEvent first = event::Authenticated{auth.granted};
  events.try_send(first);  // the channel is new and empty

  auto writer = std::make_shared<ControlWriter>(std::move(auth.send), auth.send_cipher, options.waits);
  auto counters = std::make_shared<ViewerCounters>();
  zelk::spawn_task(strand, run_viewer_video_reader(conn, auth.recv_cipher, events, counters, std::move(work)),
                  "viewer video reader")
      .detach();
  zelk::spawn_task(strand,
                  run_viewer_control_reader(std::move(auth.recv), auth.recv_cipher, conn, writer, events, counters,
                                            std::move(env)),
                  "viewer control reader")
      .detach();
  zelk::spawn_task(strand, run_viewer_stats(conn, writer, counters, events, options.stats_period), "viewer stats")
      .detach();

  auto [commands, queue] = zelk::make_channel<ViewerSession::QueuedCommand>();
  const auto peer = conn->remote_endpoint();
  auto core = std::make_shared<SessionCore>(SessionCore{std::move(conn), std::move(writer), events, 1, auth.granted});
  zelk::spawn_task(strand, run_commands(std::move(core), std::move(queue)), "viewer commands").detach();

  return std::make_shared<ViewerSession>(ViewerSession::Parts{
      .events = std::move(receiver),
      .sender = std::move(events),
      .commands = std::move(commands),
      .path = path,
      .permissions = auth.granted,
      .peer = peer,
  });
}

asio::awaitable<zelk::Result<Session>> connect(std::shared_ptr<Engine> engine, std::string peer_id,
                                               std::string password, ViewerOptions options) {
  auto strand = engine->executor();
  co_return co_await asio::co_spawn(
      strand, connect_on_strand(std::move(engine), std::move(peer_id), std::move(password), options),
      asio::use_awaitable);
}

}  // namespace zelk::core
