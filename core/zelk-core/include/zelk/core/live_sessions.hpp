#pragma once
// Ending what a process runs before it stops its engine runtime, so that its
// peers learn of it at once instead of at their idle timeout (30 s, during
// which a host keeps every other viewer out).
//
// end_live_sessions() ends each session of the process the way its own end
// does: a viewer's as its disconnect (SessionEnd "viewer disconnected"), a
// hosted one as the host's end (SessionEnd "host ended session"), each closed
// once the peer has acknowledged what was sent. It waits for them up to
// `limit`, then closes every engine's endpoint, which tells everyone still
// connected at once: a session that had not ended by then, a viewer being
// admitted, the rendezvous server. It returns at most about 100 ms after
// `limit`; the engines are of no use afterwards, and nothing builds new ones
// to replace them (ending_for_exit()).
//
// THREADING: call it from a thread outside the engine runtime (it waits for
// work it posts there). Sessions and engines are listed under one short lock.

#include <chrono>

namespace zelk::core {

void end_live_sessions(std::chrono::milliseconds limit);

// True once end_live_sessions() has begun: an engine whose link it closed is
// not replaced by one that registers again.
bool ending_for_exit();

}  // namespace zelk::core
