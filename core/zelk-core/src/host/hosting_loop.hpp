#pragma once
// A hosting run: the host event loop that serves the viewers the rendezvous
// server announces, strictly one connection at a time, and reports what
// happens on the run's event channel:
//
//   IncomingConnect(fingerprint)   a viewer knocks (then the connection runs)
//   SecurityAlert, Error           a connection failed ("session error: ...")
//   Ended("rendezvous link closed")  the engine lost its rendezvous link
//
// start_hosting_run() makes the run's channel (256 events), installs a sender
// in the engine's host event slot and starts the loop on the engine's strand.
// The loop ends when the rendezvous link closes (it then empties the host
// event slot, so the run's event stream ends once the caller's other senders
// are gone) or when its HostingRun handle is stopped or dropped: it then takes
// no further connection, letting a session in progress finish. Whoever starts
// a new run on an engine replaces (and so stops) the previous handle, so that
// only the newest run takes connections. After every connection the loop
// empties the engine's host writer slot.
//
// THREADING: start_hosting_run and the HostingRun handle may be used from any
// thread; the loop runs on the engine's strand. The loop keeps the engine
// alive until it ends.

#include <memory>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "zelk/core/engine.hpp"
#include "zelk/core/host_options.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/base/channel.hpp"

namespace zelk::core {

// Keeps a hosting run's loop taking connections; stop() or dropping it ends
// the loop (after the session in progress, if any).
class HostingRun {
 public:
  HostingRun() = default;
  explicit HostingRun(zelk::Sender<std::monostate> keep) : keep_(std::move(keep)) {}
  HostingRun(HostingRun&&) noexcept = default;
  HostingRun& operator=(HostingRun&&) noexcept = default;
  HostingRun(const HostingRun&) = delete;
  HostingRun& operator=(const HostingRun&) = delete;

  void stop() { keep_ = {}; }

 private:
  zelk::Sender<std::monostate> keep_;
};

struct StartedHostingRun {
  HostingRun run;
  EventReceiver events;
};

StartedHostingRun start_hosting_run(std::shared_ptr<Engine> engine, HostOptions options);

// The loop itself: until the rendezvous link closes or every sender of
// `keep` is gone.
asio::awaitable<void> run_host_events(std::shared_ptr<Engine> engine, EventSender events, HostOptions options,
                                      zelk::Receiver<std::monostate> keep);

}  // namespace zelk::core
