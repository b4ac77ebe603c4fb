/*
 * Implements the run's shared slots, each behind its own lock, and the actions the handle
 * forwards. Chat and file sends hop onto the strand with co_spawn and read the writer slot there.
 * Ending a session takes the connection out of its slot, so only one caller ends it, then writes
 * SessionEnd through the writer and closes the connection on the strand. stop() drops the keep
 * sender the loop watches.
 */
#include "host/hosting_run_state.hpp"

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

#include "file_send.hpp"
#include "wall_clock.hpp"
#include "zelk/base/task.hpp"
#include "zelk/core/engine_error.hpp"
#include "zelk/wire/session_msg.hpp"

namespace zelk::core {
namespace {

// The viewer reads everything sent before the SessionEnd, and the SessionEnd
// itself, before the connection closes.
asio::awaitable<void> end_hosted_session(std::shared_ptr<net::QuicConnection> conn,
                                         std::shared_ptr<ControlWriter> writer) {
  constexpr std::string_view kReason = "host ended session";
  // The writer in the slot is this connection's while the connection is open:
  // a later session is only admitted after this one closed its connection.
  if (writer && !conn->close_info()) {
    net::ControlMsg end{0, net::SessionEnd{std::string(kReason)}};
    net::Bytes bytes = net::encode_control_msg(end);
    co_await writer->end(std::move(bytes));
  }
  // The close happens whether or not a SessionEnd could be written.
  conn->close(0, kReason);
}

asio::awaitable<zelk::Result<ChatMessage>> send_chat_on_strand(std::shared_ptr<HostingRunState> run, std::string text) {
  // The writer is taken on the strand, where the loop empties its slot.
  auto writer = run->writer();
  if (!writer) co_return zelk::fail(EngineError::stream_closed());
  // A single millisecond reading feeds both chat_id and the message's ts, so the id and the
  // timestamp agree.
  const std::uint64_t t0 = now_millis();
  net::ChatMsg msg{chat_id(t0, true), std::move(text), static_cast<std::int64_t>(t0), false};
  net::Bytes bytes = net::encode_chat_msg(msg);
  // On a failed send the writer's error is passed through and no ChatMessage is returned.
  if (auto sent = co_await writer->send(MessageType::Chat, std::move(bytes)); !sent) {
    co_return zelk::fail(sent.error());
  }
  co_return ChatMessage{std::move(msg.id), std::move(msg.text), msg.ts, true};
}

asio::awaitable<zelk::Result<void>> send_file_on_strand(std::shared_ptr<HostingRunState> run, std::string path) {
  auto writer = run->writer();
  if (!writer) co_return zelk::fail(EngineError::stream_closed());
  // A file send needs the event sender as well as the writer; once the loop has ended and emptied
  // the slot, it fails with stream_closed even if a writer is still set.
  auto events = run->events();
  if (!events) co_return zelk::fail(EngineError::stream_closed());
  co_return co_await start_file_send(std::move(writer), std::move(*events), std::move(path));
}

}  // namespace

HostingRunState::HostingRunState(Engine::Strand strand, std::string session_password,
                                 zelk::Sender<std::monostate> keep)
    : strand_(std::move(strand)), session_password_(std::move(session_password)), keep_(std::move(keep)) {}

HostingRunState::~HostingRunState() {
  // The QUIC objects belong to the strand: release them there.
  asio::dispatch(strand_, [writer = std::move(writer_), conn = std::move(conn_)]() mutable {
    writer.reset();
    conn.reset();
  });
}

std::shared_ptr<ControlWriter> HostingRunState::writer() const {
  std::lock_guard lock(writer_mu_);
  return writer_;
}

void HostingRunState::set_writer(std::shared_ptr<ControlWriter> writer) {
  {
    std::lock_guard lock(writer_mu_);
    writer_.swap(writer);
  }
  // The previous writer (now in `writer`) is released outside the lock.
}

std::shared_ptr<net::QuicConnection> HostingRunState::conn() const {
  std::lock_guard lock(conn_mu_);
  return conn_;
}

void HostingRunState::set_conn(std::shared_ptr<net::QuicConnection> conn) {
  {
    std::lock_guard lock(conn_mu_);
    // As in set_writer, the previous connection ends up in the parameter and is released after the
    // lock is dropped.
    conn_.swap(conn);
  }
}

std::optional<EventSender> HostingRunState::events() const {
  std::lock_guard lock(events_mu_);
  return events_;
}

void HostingRunState::set_events(std::optional<EventSender> sender) {
  {
    std::lock_guard lock(events_mu_);
    events_.swap(sender);
  }
}

std::shared_ptr<InputObserver> HostingRunState::input_observer() const {
  // Readers of the observer and password take shared locks and may overlap; setters take them
  // exclusively.
  std::shared_lock lock(input_observer_mu_);
  return input_observer_;
}

void HostingRunState::set_input_observer(std::shared_ptr<InputObserver> observer) {
  std::unique_lock lock(input_observer_mu_);
  input_observer_.swap(observer);
}

std::string HostingRunState::session_password() const {
  std::shared_lock lock(session_password_mu_);
  return session_password_;
}

void HostingRunState::set_session_password(std::string password) {
  std::unique_lock lock(session_password_mu_);
  session_password_.swap(password);
}

bool HostingRunState::end_session() {
  auto conn = take_conn();
  // take_conn empties the slot, so only the first of several end_session calls finds a connection
  // and returns true. A call made before any admission, or after the session was already ended,
  // returns false.
  if (!conn) return false;
  // The writer is read now, before the task runs; the call returns true before the end has
  // completed on the strand.
  zelk::spawn_task(strand_, end_hosted_session(std::move(conn), writer()), "end hosted session").detach();
  return true;
}

asio::awaitable<void> HostingRunState::end_session_here() {
  // When the connection was already taken, this awaits nothing.
  if (auto conn = take_conn()) co_await end_hosted_session(std::move(conn), writer());
}

std::shared_ptr<net::QuicConnection> HostingRunState::take_conn() {
  std::lock_guard lock(conn_mu_);
  // Moving out of the member leaves the slot empty, which is what makes taking it a one-time act.
  return std::move(conn_);
}

asio::awaitable<zelk::Result<ChatMessage>> HostingRunState::send_chat(std::string text) {
  // The send runs on the strand and its result is awaited from whatever executor the caller is on;
  // shared_from_this keeps the state alive until the send finishes.
  co_return co_await asio::co_spawn(strand_, send_chat_on_strand(shared_from_this(), std::move(text)),
                                    asio::use_awaitable);
}

asio::awaitable<zelk::Result<void>> HostingRunState::send_file(std::string path) {
  co_return co_await asio::co_spawn(strand_, send_file_on_strand(shared_from_this(), std::move(path)),
                                    asio::use_awaitable);
}

void HostingRunState::stop() {
  // The sender is moved out under the lock and destroyed when the function returns, after the lock
  // is released; that destruction is what the loop sees as senders gone.
  zelk::Sender<std::monostate> keep;
  {
    std::lock_guard lock(keep_mu_);
    keep = std::move(keep_);
  }
}

}  // namespace zelk::core
