#pragma once
// Ending what a process runs before it stops its engine runtime, so that its
// peers learn of it at once instead of at their idle timeout (30 s, during
// which a host keeps every other viewer out).
//
// end_live_sessions() ends each session of the process the way its own end
// does: a viewer's as its disconnect (SessionEnd "viewer disconnected"), a
// hosted one as the host's end (SessionEnd "host ended session"), each closed
// once the peer has acknowledged what was sent. It waits for them up to
// `limit`, then closes every engine's endpoint, which sends what each
// connection still holds and its CONNECTION_CLOSE, and so tells everyone
// still connected at once: a session that had not ended by then, a viewer
// being admitted, the rendezvous server. It returns at most about a second
// after `limit`; the engines are of no use afterwards, and nothing builds new
// ones to replace them (ending_for_exit()): an engine whose start is under
// way closes its endpoint at once.
//
// An endpoint whose close could not run on its strand in that second (a
// runtime too loaded to get to it) is closed by close_endpoints_left(), which
// the caller runs once the runtime's threads have stopped and joined: a
// close is never dropped with the runtime's queue.
//
// THREADING: call end_live_sessions() from a thread outside the engine
// runtime (it waits for work it posts there), and close_endpoints_left() only
// when no thread of the runtime runs any more. Sessions and endpoints are
// listed under one short lock.

#include <chrono>

namespace zelk::core {

void end_live_sessions(std::chrono::milliseconds limit);
void close_endpoints_left();

// True once end_live_sessions() has begun: an engine whose link it closed is
// not replaced by one that registers again.
bool ending_for_exit();

}  // namespace zelk::core
