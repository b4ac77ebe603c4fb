#pragma once
// The viewer side of a remote session: `connect` turns a PC ID and the host's
// session password into a running, authenticated ViewerSession, and the
// session's commands (input, monitor, quality, reboot, chat, files,
// disconnect) travel to the host through it.
//
// connect, on the engine's strand:
//   1. personal mode: a PC without a pinned host record fails at once with
//      NotPairedLocally, before any traffic; a pinned key becomes the key the
//      host must prove;
//   2. the peer link (viewer_link.hpp), the control stream, the handshake
//      (viewer_handshake.hpp); a failed handshake closes the link (code 1,
//      "auth failed") and returns its error;
//   3. the session's event channel, whose first event is Authenticated with
//      the granted permissions, and its three detached tasks: the video
//      reader (viewer_video.hpp), the control reader and the statistics
//      ticker (viewer_control.hpp).
// The whole connect is bounded (90 s by default, longer than a host's consent
// window); every terminal failure to reach the host, the bound included, is
// NoPeerLink with the underlying text, except two the user can act on: a
// relay that closed the link itself is RelayRefused (busy, the host never
// came, the host lost), and a bound that passes while a host reached
// directly holds the viewer at its door, serving another, is HostBusy.
//
// Commands: submit() queues a command behind every earlier command of the
// session, in the order of the calls, and one task on the engine's strand
// runs them one after another, so what the application sent first reaches
// the host first. Control messages are numbered 1, 2, 3 ... in that order
// (the ticker's pings carry 0). A chat line is echoed into the session's own
// events (from_me) with the id and time it was sent with; a file send starts
// an outgoing transfer (file_send.hpp), which prepares the file on its own
// and answers the command once the file is hashed and opened, so that the
// commands behind it do not wait for that; disconnect sends SessionEnd
// ("viewer disconnected"), ends the control stream, waits until the host has
// acknowledged everything sent (at most SessionWaits::end) and closes the
// link ("bye"). Commands queued before the session is released still run;
// then releasing the session ends it (once what was sent is acknowledged, the
// link is closed, "session ended").
//
// Lifetimes: the tasks own what they use and end by themselves once the link
// closes (or the event receiver goes).
//
// THREADING: connect may be awaited from any executor; it runs on the
// engine's strand. A ViewerSession may be used and released on any thread:
// it holds no transport objects itself (they live with its tasks on the
// strand); take_events, submit and the accessors are safe concurrently.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "zelk/base/error.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/engine_error.hpp"
#include "zelk/core/event_backlog.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/core/engine_config.hpp"
#include "zelk/base/channel.hpp"
#include "zelk/wire/control_msg.hpp"
#include "zelk/net/quic_connection.hpp"

namespace zelk::core {

struct ViewerOptions {
  // The whole connect (or pairing): link, handshake and the host's consent.
  std::chrono::milliseconds connect_limit{90'000};
  std::chrono::milliseconds stats_period{2'000};
  SessionWaits waits{};
};

namespace command {
// One control message (input, SelectMonitor, Quality, RebootRequest ...),
// numbered by the session.
struct Control {
  net::ControlMsg::Body body;
};
struct Chat {
  std::string text;
};
// Without the files permission the host would refuse the file: the command
// fails at once ("files_not_permitted") after a FileFailed event.
struct SendFile {
  std::string path;
};
struct Disconnect {};
}  // namespace command

using SessionCommand = std::variant<command::Control, command::Chat, command::SendFile, command::Disconnect>;

// The outcome of one submitted command. Dropping the ticket does not cancel
// the command.
class CommandTicket {
 public:
  explicit CommandTicket(zelk::Receiver<zelk::Result<void>> reply) : reply_(std::move(reply)) {}

  // Success, or: EngineError Secure (the sealed write failed; the session is
  // gone), the TransferError of a file that cannot be opened, or
  // StreamClosed when the command can no longer run.
  asio::awaitable<zelk::Result<void>> wait();

 private:
  zelk::Receiver<zelk::Result<void>> reply_;
};

class ViewerSession {
 public:
  struct QueuedCommand {
    SessionCommand command;
    zelk::Sender<zelk::Result<void>> reply;
  };

  struct Parts {
    EventReceiver events;
    EventSender sender;
    zelk::Sender<QueuedCommand> commands;
    LinkPath path = LinkPath::Direct;
    net::Permissions permissions;
    asio::ip::udp::endpoint peer;
  };

  explicit ViewerSession(Parts parts);
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  // The session's events, once; nothing on later calls. Until then the
  // newest events are kept and the oldest dropped (event_backlog.hpp).
  std::optional<EventReceiver> take_events();
  LinkPath link_path() const { return path_; }
  // What the host granted; never changes.
  const net::Permissions& permissions() const { return permissions_; }
  const asio::ip::udp::endpoint& peer_address() const { return peer_; }

  // Queues the command now (see the header comment) and returns its ticket.
  CommandTicket submit(SessionCommand command);
  // submit() now, then wait for the outcome.
  asio::awaitable<zelk::Result<void>> run(SessionCommand command);

 private:
  mutable std::mutex events_mu_;
  EventBacklog events_;
  EventSender sender_;
  zelk::Sender<QueuedCommand> commands_;
  LinkPath path_;
  net::Permissions permissions_;
  asio::ip::udp::endpoint peer_;
};

asio::awaitable<zelk::Result<std::shared_ptr<ViewerSession>>> connect(std::shared_ptr<Engine> engine,
                                                                      std::string peer_id, std::string password,
                                                                      ViewerOptions options = {});


}  // namespace zelk::core
