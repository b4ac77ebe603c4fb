#pragma once
// The viewer's video reader: the host sends every video frame on a
// unidirectional QUIC stream of its own,
//   [sealed length u32 LE][sealed frame of type 4: VideoFrame], then the end,
// and this task takes those streams one at a time in the order the host
// opened them, opens each frame, decodes the picture with a decoder kept per
// codec and size, converts it to RGBA and offers it to the session's event
// channel without waiting: when the application is behind, frames are
// dropped and counted, never waited for.
//
// The task ends when the connection closes, when the event receiver is gone,
// or at the first broken stream (a frame above 64 MiB, bytes after the frame,
// one that does not open or decode, a decoder that cannot be made); a reader
// that gives up while the connection is still open raises an Error event, so
// the picture never freezes without a word.
//
// THREADING: run it on the connection's executor (the engine's strand).
// Opening, decoding and converting a frame run on `work` (the engine
// runtime's workers), off the strand; the strand only moves bytes.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "zelk/core/engine_error.hpp"
#include "link/secure.hpp"
#include "zelk/core/session_event.hpp"
#include "viewer/viewer_counters.hpp"
#include "zelk/net/quic_connection.hpp"
#include "zelk/net/stream.hpp"
#include "link/uni_frame.hpp"

namespace zelk::core {



asio::awaitable<void> run_viewer_video_reader(std::shared_ptr<net::QuicConnection> conn,
                                              std::shared_ptr<CipherState> recv, EventSender events,
                                              std::shared_ptr<ViewerCounters> counters, asio::any_io_executor work);

}  // namespace zelk::core
