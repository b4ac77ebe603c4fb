#pragma once
// The shared state of one hosting run, owned by the run: its loop and its
// hosted sessions fill it, the owner's HostingHandle acts through it.
//
//   writer   the hosted session's ControlWriter, from the viewer's admission
//            until the loop has finished with that connection;
//   conn     the hosted connection, from the admission until it is taken
//            (end_session) or replaced by the next admission;
//   events   a sender of the run's event channel for the owner's file sends,
//            until the loop ends;
//   consent  the pending consent request and its answer;
//   input observer and session password, set by the owner.
//
// THREADING: each slot is guarded by its own short lock and may be read or
// replaced from any thread; a slot holding QUIC objects (writer, conn) is
// only emptied on the engine's strand, or through end_session(), which hops
// there. The state keeps the strand, not the engine: a run's owner does not
// keep an engine alive that everyone else has released.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "zelk/base/channel.hpp"
#include "zelk/base/error.hpp"
#include "control_writer.hpp"
#include "zelk/core/engine.hpp"
#include "zelk/core/hosting_handle.hpp"
#include "zelk/core/session_event.hpp"
#include "host/consent_slot.hpp"
#include "zelk/net/quic_connection.hpp"

namespace zelk::core {

class HostingRunState : public std::enable_shared_from_this<HostingRunState> {
 public:
  // `keep` is the sending end the loop watches: stop() drops it.
  HostingRunState(Engine::Strand strand, std::string session_password, zelk::Sender<std::monostate> keep);
  HostingRunState(const HostingRunState&) = delete;
  HostingRunState& operator=(const HostingRunState&) = delete;
  ~HostingRunState();

  const Engine::Strand& executor() const { return strand_; }

  std::shared_ptr<ControlWriter> writer() const;
  void set_writer(std::shared_ptr<ControlWriter> writer);

  std::shared_ptr<net::QuicConnection> conn() const;
  void set_conn(std::shared_ptr<net::QuicConnection> conn);

  std::optional<EventSender> events() const;
  void set_events(std::optional<EventSender> sender);

  ConsentSlot& consent() { return consent_; }

  std::shared_ptr<InputObserver> input_observer() const;
  void set_input_observer(std::shared_ptr<InputObserver> observer);

  std::string session_password() const;
  void set_session_password(std::string password);

  // See HostingHandle.
  bool end_session();
  // The same end, awaited (on the strand).
  asio::awaitable<void> end_session_here();
  asio::awaitable<zelk::Result<ChatMessage>> send_chat(std::string text);
  asio::awaitable<zelk::Result<void>> send_file(std::string path);
  void stop();

 private:
  std::shared_ptr<net::QuicConnection> take_conn();

  Engine::Strand strand_;
  mutable std::mutex writer_mu_;
  std::shared_ptr<ControlWriter> writer_;
  mutable std::mutex conn_mu_;
  std::shared_ptr<net::QuicConnection> conn_;
  mutable std::mutex events_mu_;
  std::optional<EventSender> events_;
  ConsentSlot consent_;
  mutable std::shared_mutex input_observer_mu_;
  std::shared_ptr<InputObserver> input_observer_;
  mutable std::shared_mutex session_password_mu_;
  std::string session_password_;
  std::mutex keep_mu_;
  zelk::Sender<std::monostate> keep_;
};

}  // namespace zelk::core
