/*
 * Implements the viewer's control-stream reader and its statistics ticker. The reader pulls opened
 * frames from a SealedFrameReader and dispatches each by message type to a handler that returns a
 * Step. It recycles the frame, then acts on the Step: a set `ended` closes the connection, and a
 * set `broken` emits Ended and closes it. Both tasks share ViewerCounters with the video reader.
 * The ticker writes Pings through the shared ControlWriter, the reader turns their Pongs into
 * `latency_ms`, and the ticker differences the frame and byte counters between its reports.
 */
#include "viewer/viewer_control.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "zelk/base/log.hpp"
#include "link/handshake_frame.hpp"
#include "link/sealed_frame_reader.hpp"
#include "incoming_files.hpp"
#include "wall_clock.hpp"
#include "zelk/wire/control_msg.hpp"
#include "zelk/wire/session_msg.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::viewer";

// The Ended text for a stream that failed under us.
std::string link_end_text(const net::QuicConnection& conn, const EngineError& error) {
  // Only an application-level close started by the peer counts as the host ending the session; a
  // transport close, or one made by this side, falls through to the link-lost text.
  if (auto info = conn.close_info(); info && info->by_peer && info->cause == net::CloseInfo::Cause::Application) {
    return info->reason.empty() ? std::string("host closed the session") : info->reason;
  }
  return "link lost: " + error.message();
}

// What one control frame means for the reader.
struct Step {
  std::optional<std::string> ended;  // the session is over, with this reason
  std::optional<EngineError> broken;  // a payload that did not decode
};

asio::awaitable<Step> on_control(std::span<const std::uint8_t> payload, EventSender& events, ViewerCounters& counters) {
  auto msg = decode_control_msg(payload);
  if (!msg) co_return Step{{}, msg.error()};
  if (auto* pong = std::get_if<net::Pong>(&msg->body)) {
    // The Pong echoes the millisecond time that run_viewer_stats put in its Ping, so the
    // difference to now is the round trip; e.g. now 10250 and echoed 10200 give 50.
    counters.latency_ms.store(latency_of(now_millis(), pong->t), std::memory_order_relaxed);
  } else if (auto* end = std::get_if<net::SessionEnd>(&msg->body)) {
    // The handler emits Ended itself; the reader loop only closes the connection when it sees
    // `ended` set.
    SessionEvent ended = event::Ended{end->reason};
    co_await emit(events, std::move(ended));
    co_return Step{end->reason, {}};
  }
  // Everything else (AuthResult, Permissions, MonitorList, Clipboard, Ping ...)
  // needs nothing from the viewer; the host's pings are not answered.
  co_return Step{};
}

asio::awaitable<Step> on_chat(std::span<const std::uint8_t> payload, EventSender& events) {
  auto chat = net::decode_chat_msg(payload);
  if (!chat) co_return Step{{}, EngineError::decode(std::move(chat.error()))};
  // Typing notices produce no event; only finished lines become Chat events.
  if (chat->typing) co_return Step{};
  SessionEvent line = event::Chat{ChatMessage{std::move(chat->id), std::move(chat->text), chat->ts, false}};
  co_await emit(events, std::move(line));
  co_return Step{};
}

}  // namespace

std::uint32_t latency_of(std::uint64_t now, std::uint64_t echoed) {
  // An echo at or after now gives 0 instead of wrapping the unsigned subtraction; e.g. echoed 500
  // and now 400 give 0.
  if (echoed >= now) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(now - echoed, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t kbps_of(std::uint64_t bytes, float seconds) {
  // For example, 250000 bytes over 2.0 s gives 250000*8/2/1000 = 1000. Zero bytes over zero
  // seconds is NaN and falls to 0, positive bytes over zero seconds is infinity and saturates, and
  // a negative duration goes to 0.
  const float v = static_cast<float>(bytes) * 8.0f / seconds / 1000.0f;
  if (std::isnan(v) || v <= 0.0f) return 0;
  // 4294967040 is the largest float below 2^32, so any value above it would overflow the
  // conversion to u32.
  if (v > 4294967040.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

asio::awaitable<void> run_viewer_control_reader(std::unique_ptr<net::RecvStream> in, std::shared_ptr<CipherState> recv,
                                                std::shared_ptr<net::QuicConnection> conn,
                                                std::shared_ptr<ControlWriter> writer, EventSender events,
                                                std::shared_ptr<ViewerCounters> counters, EnvLookup env) {
  // Declared outside the loop so that incoming-file state lasts across frames.
  IncomingFiles files(std::move(env), writer, kLog);
  OutgoingTransfers::ReaderScope answers(writer->transfers());
  SealedFrameReader frames(std::move(in), std::move(recv));
  for (;;) {
    auto frame = co_await frames.next();
    if (!frame) {
      log::debug(kLog, "viewer control reader stopped", {log::kv("error", frame.error())});
      SessionEvent ended = event::Ended{link_end_text(*conn, frame.error())};
      co_await emit(events, std::move(ended));
      co_return;
    }
    // A success holding no frame means the host ended the stream cleanly, not that a read failed.
    if (!*frame) {
      SessionEvent ended = event::Ended{"host closed the control stream"};
      co_await emit(events, std::move(ended));
      co_return;
    }
    const OpenedFrame& f = **frame;
    Step step;
    switch (f.type()) {
      case MessageType::Control:
        step = co_await on_control(f.payload(), events, *counters);
        break;
      case MessageType::Chat:
        step = co_await on_chat(f.payload(), events);
        break;
      case MessageType::File: {
        auto msg = net::decode_file_msg(f.payload());
        if (!msg) {
          step.broken = EngineError::decode(std::move(msg.error()));
          break;
        }
        // Answers about the files this side sends are no news of a file arriving.
        if (!writer->transfers().take_answer(*msg)) co_await files.handle(std::move(*msg), events);
        break;
      }
      default:
        break;
    }
    // Handed back only after the handlers are done, since they read the payload through spans into
    // this frame.
    frames.recycle(std::move(**frame));
    if (step.ended) {
      // Everything the host sent before it has been read: the link can go,
      // and with it every command still on its way.
      conn->close(0, "session ended");
      co_return;
    }
    if (step.broken) {
      log::debug(kLog, "viewer control reader stopped", {log::kv("error", *step.broken)});
      // No handler emitted Ended in this case, so it is emitted here, before the connection is
      // closed.
      SessionEvent ended = event::Ended{"control loop error: " + step.broken->message()};
      co_await emit(events, std::move(ended));
      conn->close(0, "session ended");
      co_return;
    }
  }
}

asio::awaitable<void> run_viewer_stats(std::shared_ptr<net::QuicConnection> conn, std::shared_ptr<ControlWriter> writer,
                                       std::shared_ptr<ViewerCounters> counters, EventSender events,
                                       std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start;
  Clock::time_point last = start;
  std::uint64_t last_frames = 0;
  std::uint64_t last_bytes = 0;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Checked after each wait, so the first tick after a close ends the task without sending a
    // Ping.
    if (conn->close_info()) co_return;

    net::ControlMsg ping{0, net::Ping{now_millis()}};
    net::Bytes ping_bytes = net::encode_control_msg(ping);
    if (auto sent = co_await writer->send(MessageType::Control, std::move(ping_bytes)); !sent) co_return;

    const Clock::time_point now = Clock::now();
    // Clamped to at least 1 ms, so the first tick, which fires at start with no time elapsed,
    // divides by 0.001 instead of zero; e.g. 30 frames over 0.5 s give an fps of 60.
    const float elapsed = std::max(0.001f, std::chrono::duration<float>(std::max(now - last, Clock::duration{0})).count());
    const std::uint64_t frames = counters->frames_decoded.load(std::memory_order_relaxed);
    const std::uint64_t bytes = counters->bytes_received.load(std::memory_order_relaxed);
    SessionStats stats;
    // The counters only grow, so the unsigned differences are the frames and bytes since the
    // previous report.
    stats.fps = static_cast<float>(frames - last_frames) / elapsed;
    stats.latency_ms = counters->latency_ms.load(std::memory_order_relaxed);
    stats.bitrate_kbps = kbps_of(bytes - last_bytes, elapsed);
    last = now;
    last_frames = frames;
    last_bytes = bytes;
    SessionEvent report = event::Stats{stats};
    if (!co_await events.send(std::move(report))) co_return;

    // The next multiple of the period from the start; missed ticks are skipped.
    next += period;
    // For example, with period 1000 ms and start 0, a tick due at 1000 that finishes at 3400 moves
    // next to 2000, which is not after now, so next becomes 0 + 1000*(3400/1000 + 1) = 4000.
    if (next <= now) next = start + period * ((now - start) / period + 1);
  }
}

}  // namespace zelk::core
