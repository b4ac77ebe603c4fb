#pragma once
// What the owner of a hosting run keeps: the application handle after it
// started hosting, or the agent for one life of its engine. start_hosting_run
// makes the run (its state, its event channel of 256 events, its loop on the
// engine's strand, see the hosting loop) and returns this handle, through
// which the owner acts on the session being hosted: end it, send a chat line
// or a file, answer a consent request, change the session password for later
// connections, watch the input the viewer sends.
//
// The run's event receiver is handed out once (take_events); until then the
// newest events are kept and the oldest dropped (event_backlog.hpp). The loop ends
// when the engine's rendezvous link closes (Ended "rendezvous link closed"
// is then its last event), when the handle is stopped or dropped, or when a
// newer run starts on the same engine; a session in progress finishes first,
// while a viewer still awaited is left to the run that replaced this one.
// Once the loop has ended the run's stream ends as soon as the file transfers
// still sending have finished. A default-made handle stands for no run:
// there is no session to end, to send to, or to ask for consent.
//
// THREADING: every operation may be called from any thread; the sending
// ones hop to the engine's strand and resume the caller on its own executor.
// Threads may share a handle for its operations other than take_events;
// moving, replacing or destroying it, or taking its events, needs a lock of
// the owner's (it is move-only, like the receiver it holds).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "zelk/base/error.hpp"
#include "zelk/core/event_backlog.hpp"
#include "zelk/core/host_options.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/wire/control_msg.hpp"

namespace zelk::core {

class Engine;
class HostingRunState;

// Allowed with these five flags, or declined (absent).
using ConsentDecision = std::optional<net::Permissions>;
// Told about every input event a hosted session receives.
using InputObserver = std::function<void(const net::InputEvent&)>;

class HostingHandle {
 public:
  HostingHandle() = default;
  HostingHandle(std::shared_ptr<HostingRunState> state, EventReceiver events);
  HostingHandle(HostingHandle&&) noexcept = default;
  HostingHandle& operator=(HostingHandle&& other) noexcept;
  HostingHandle(const HostingHandle&) = delete;
  HostingHandle& operator=(const HostingHandle&) = delete;
  // Stops the run (see stop()).
  ~HostingHandle();

  // The run's event stream; empty after the first call.
  std::optional<EventReceiver> take_events();

  // Ends the hosted session on the engine's strand: SessionEnd ("host ended
  // session") as the last frame of the control stream, a wait (bounded) until
  // the viewer has acknowledged everything sent, then the close (code 0,
  // "host ended session"). False when no session was being hosted.
  bool end_hosting_session();

  // Sends one chat line (id "h" + hex Unix milliseconds, ts the same instant)
  // and returns it as this side's own line (from_me), with the same id and
  // time. StreamClosed ("session stream closed") with no hosted session.
  asio::awaitable<zelk::Result<ChatMessage>> host_send_chat(std::string text);

  // Starts sending the file at `path`; its progress and outcome arrive on the
  // run's event stream. StreamClosed with no hosted session, or once the run
  // has ended.
  asio::awaitable<zelk::Result<void>> host_send_file(std::string path);

  // Answers the pending consent request; false when nobody waits any more.
  bool answer_consent(ConsentDecision decision);

  // Replaces the session password; a connection already picked up keeps its
  // copy.
  void set_session_password(std::string password);

  // Replaces (or with null removes) the observer of the viewer's input.
  void set_input_observer(std::shared_ptr<InputObserver> observer);

  // The loop takes no further connection (a session in progress finishes;
  // a viewer still awaited goes back in line for the engine's next run).
  void stop();

  // The run's shared state (white-box tests look into it).
  const std::shared_ptr<HostingRunState>& state() const { return state_; }

 private:
  std::shared_ptr<HostingRunState> state_;
  EventBacklog events_;
};

// Starts a hosting run on `engine` with this session password and these
// options (see the header comment); a run already going on the engine stops
// taking connections.
HostingHandle start_hosting_run(std::shared_ptr<Engine> engine, std::string session_password, HostOptions options);

}  // namespace zelk::core
