#pragma once
// A hosting run: the host event loop that serves the viewers the rendezvous
// server announces, strictly one connection at a time (among all the runs of
// its engine), in the order they asked, except that a viewer who shows up
// goes before those who may have left (announced_viewers.hpp). It reports
// what happens on the run's event channel:
//
//   IncomingConnect(fingerprint)   a viewer knocks (then the connection runs)
//   SecurityAlert, Error           a connection failed ("session error: ...")
//   Ended("rendezvous link closed")  the engine lost its rendezvous link
//
// A request older than the viewer's own connect limit is not served: it
// knocks and fails at once.
//
// start_hosting_run() (hosting_handle.hpp) makes the run's state
// (hosting_run_state.hpp) and its channel (256 events), puts a sender in the
// state's event slot, stops the engine's previous run and starts the loop on
// the engine's strand. The loop ends when the rendezvous link closes, or when
// its run is stopped: it then takes no further connection, letting a session
// in progress finish, and gives a request whose viewer it still awaits back
// to the line. Either way it empties the run's event slot as it ends,
// so the run's stream ends once the file transfers still sending are done.
// After every connection the loop empties the run's writer slot.
//
// THREADING: the loop runs on the engine's strand and keeps the engine and
// the run's state alive until it ends.

#include <memory>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "zelk/core/engine.hpp"
#include "zelk/core/host_options.hpp"
#include "host/hosting_run_state.hpp"
#include "zelk/core/session_event.hpp"
#include "zelk/base/channel.hpp"

namespace zelk::core {

// The loop itself: until the rendezvous link closes or every sender of
// `keep` is gone.
asio::awaitable<void> run_host_events(std::shared_ptr<Engine> engine, std::shared_ptr<HostingRunState> run,
                                      EventSender events, HostOptions options, zelk::Receiver<std::monostate> keep);

}  // namespace zelk::core
