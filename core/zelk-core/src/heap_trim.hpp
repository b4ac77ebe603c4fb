#pragma once
// Handing the memory a session freed back to the system once it has ended.
//
// glibc's malloc keeps an arena for each thread that allocates (up to eight
// per core), and memory freed into an arena stays with the process unless it
// lies at the top of its heap. A session's frames, codec state and buffers are
// allocated and freed on many threads (the engine's workers, the encoder's,
// the consumer's), so after it ends most of its memory sits free inside
// arenas: a process that has run sessions stays far above where it began.
// malloc_trim(0) returns every free page of every arena.
//
// trim_heap_after_session() asks for one trim a few seconds later, once what
// the session's last tasks and its consumer still hold has gone too; requests
// meanwhile join it. The trim runs on the engine's blocking pool, never on an
// engine worker. Without glibc it does nothing.
//
// THREADING: may be called from any thread.

#include <chrono>

namespace zelk::core {

// How long a trim waits after the session end that asked for it: longer than
// the viewer's statistics period, whose task is the last to notice the end.
inline constexpr std::chrono::milliseconds kHeapTrimSettle{3'000};

void trim_heap_after_session();

}  // namespace zelk::core
