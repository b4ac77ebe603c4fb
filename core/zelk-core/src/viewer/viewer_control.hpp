#pragma once
// Two of the three tasks of a viewer session (the video reader is
// viewer_video.hpp):
//
// run_viewer_control_reader reads the host's sealed frames on the control
// stream: chat lines, files the host sends (stored in the download folder,
// answered through `writer`), the host's answers about files this viewer
// sends (handed to their transfers), the Pong answers that measure latency,
// and the host's SessionEnd. It ends
// the session with one Ended event:
//   SessionEnd received                 -> its reason, as sent (may be empty),
//                                          and the connection is closed
//                                          ("session ended")
//   the stream ended cleanly            -> "host closed the control stream"
//   the host closed the connection      -> its close reason, or "host closed
//                                          the session" when that is empty
//   any other read or open failure      -> "link lost: <error>"
//   a frame that does not decode        -> "control loop error: <error>", and
//                                          the connection is closed ("session
//                                          ended")
// (a session that is over does not live on unseen).
//
// run_viewer_stats ticks every `period` (at once first; missed ticks are
// skipped, not caught up): it sends a Ping (sequence 0) for the latency and
// reports Stats (frames per second, latency, video kbit/s) for the time since
// its previous report. It ends at the first tick after the connection
// closed, when a Ping cannot be written or when the event receiver is gone.
//
// THREADING: both run on the connection's executor (the engine's strand).
// The control writer is shared with every other sender of the session. The
// control stream is read ahead, large frames opened on the blocking pool
// (link/sealed_frame_reader.hpp).

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "control_writer.hpp"
#include "trust/data_dir.hpp"
#include "link/secure.hpp"
#include "zelk/core/session_event.hpp"
#include "viewer/viewer_counters.hpp"
#include "zelk/net/quic_connection.hpp"
#include "zelk/net/stream.hpp"

namespace zelk::core {

// `env` locates the download folder for files from the host.
asio::awaitable<void> run_viewer_control_reader(std::unique_ptr<net::RecvStream> in, std::shared_ptr<CipherState> recv,
                                                std::shared_ptr<net::QuicConnection> conn,
                                                std::shared_ptr<ControlWriter> writer, EventSender events,
                                                std::shared_ptr<ViewerCounters> counters, EnvLookup env);

asio::awaitable<void> run_viewer_stats(std::shared_ptr<net::QuicConnection> conn, std::shared_ptr<ControlWriter> writer,
                                       std::shared_ptr<ViewerCounters> counters, EventSender events,
                                       std::chrono::milliseconds period);

// What a Pong says about latency: `now` minus the echoed time in
// milliseconds, 0 when the echo lies ahead, capped at the u32 range.
std::uint32_t latency_of(std::uint64_t now, std::uint64_t echoed);

// kbit/s of `bytes` over `seconds`, saturated to the u32 range (0 for
// negative or not-a-number values).
std::uint32_t kbps_of(std::uint64_t bytes, float seconds);

}  // namespace zelk::core
