/*
 * Gives the two halves of a QUIC stream coroutine methods over a detail::Stream state that they
 * share with the connection's core. Each waiting method loops the same way: check the stream's
 * flags and the connection's close state in a fixed order, return a value or an error as soon as
 * one applies, and otherwise await s->wake and check again. Writers register what they wait for
 * (room, an unsent limit, the bulk window, peer hold) before each wait. Destructors hand the half
 * back to the core, and note_drain and send_rate turn completed waits into a pacing figure.
 */
#include "zelk/net/quic_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "quic_core.hpp"
#include "zelk/net/quic_connection.hpp"

namespace zelk::net {
namespace {

// ngtcp2 reports the peer's STOP_SENDING code only when it closes the stream:
// for a unidirectional stream right after our RESET_STREAM is acknowledged,
// for a bidirectional one not before the other direction has ended as well,
// which may be never; there the code is 0 until then.
bool code_known(const detail::Stream& s) { return s.stop_code || s.bidi; }

// After a wait during which the stream always had bytes to send: how fast
// they left, averaged with the earlier waits. Too short a wait says little.
void note_drain(detail::Stream& s, std::chrono::steady_clock::time_point start, std::uint64_t handed_at_start) {
  // Example: a 100 ms wait (100,000 us) in which 500,000 bytes were handed gives 5,000,000
  // bytes/s; with an earlier rate of 4,000,000 the average becomes (12,000,000 + 5,000,000) / 4 =
  // 4,250,000.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  if (us < 100) return;
  const std::uint64_t rate = (s.handed - handed_at_start) * 1'000'000 / static_cast<std::uint64_t>(us);
  s.drain_rate = s.drain_rate == 0 ? rate : (3 * s.drain_rate + rate) / 4;
}

StreamError stopped_error(std::uint64_t code) {
  return StreamError{StreamError::Kind::Stopped, code, fmt::format("stream stopped by peer: code {}", code)};
}

// Why a writer waiting for room on `s` can no longer go on; nullopt while it may.
std::optional<StreamError> writing_ended(const detail::Stream& s, const detail::ConnCore& core) {
  // A peer stop whose code is still unknown matches no check here, including the send_shut check
  // below, so the writer keeps waiting until the code arrives or the stream is reset or closed.
  if (s.peer_stopped && code_known(s)) return stopped_error(s.stop_code.value_or(0));
  if (s.reset_sent) return StreamError{StreamError::Kind::Closed, 0, "stream was reset"};
  if (core.close_info()) return detail::closed_stream_error(*core.close_info());
  if (s.send_shut && !s.peer_stopped) return StreamError{StreamError::Kind::Closed, 0, "stream closed"};
  return std::nullopt;
}

}  // namespace

QuicRecvStream::QuicRecvStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<detail::Stream> stream)
    : conn_(std::move(conn)), s_(std::move(stream)) {}

// Releasing the receive half goes through the core, so dropping a reader that has not reached the
// end is handled there rather than here.
QuicRecvStream::~QuicRecvStream() { conn_->core_->release_recv(*s_); }

std::int64_t QuicRecvStream::id() const { return s_->id; }

asio::awaitable<StreamResult<std::size_t>> QuicRecvStream::read_some(std::span<std::uint8_t> buf) {
  // Locals keep the stream and its connection alive across the waits.
  auto conn = conn_;
  auto s = s_;
  auto core = conn->core_;
  for (;;) {
    // Buffered bytes are returned before a reset is reported, so data that arrived before the
    // reset is still readable.
    if (s->readable() > 0 && !buf.empty()) {
      const std::size_t n = s->received.read(buf);
      // Reports the n bytes taken out so the core can account for what the reader has consumed.
      core->consumed(*s, n);
      co_return n;
    }
    if (s->reset_code) {
      const std::uint64_t code = *s->reset_code;
      core->recv_finished(*s);
      co_return std::unexpected(
          StreamError{StreamError::Kind::Reset, code, fmt::format("stream reset by peer: code {}", code)});
    }
    // An empty buffer returns 0 without waiting, the same value as end of stream; only a real FIN
    // marks the receive side finished.
    if (s->fin_received || buf.empty()) {
      if (s->fin_received) core->recv_finished(*s);
      co_return std::size_t{0};
    }
    if (s->recv_done) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, "stream stopped"});
    if (core->close_info()) co_return std::unexpected(detail::closed_stream_error(*core->close_info()));
    // A false result from the wake means the wait was cancelled, not that the stream changed.
    if (!co_await s->wake.wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

void QuicRecvStream::stop(std::uint64_t code) { conn_->core_->stop(*s_, code); }

QuicSendStream::QuicSendStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<detail::Stream> stream)
    : conn_(std::move(conn)), s_(std::move(stream)) {}

QuicSendStream::~QuicSendStream() { conn_->core_->release_send(*s_); }

std::int64_t QuicSendStream::id() const { return s_->id; }

asio::awaitable<StreamResult<void>> QuicSendStream::write(std::vector<std::uint8_t> data) {
  auto conn = conn_;
  auto s = s_;
  auto core = conn->core_;
  for (;;) {
    // Same order as writing_ended, with a finished stream added, so a write after finish() fails
    // even while room remains.
    if (s->peer_stopped && code_known(*s)) co_return std::unexpected(stopped_error(s->stop_code.value_or(0)));
    if (s->reset_sent) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, "stream was reset"});
    if (s->fin_requested) {
      co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, "stream already finished"});
    }
    if (core->close_info()) co_return std::unexpected(detail::closed_stream_error(*core->close_info()));
    if (s->send_shut && !s->peer_stopped) {
      co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, "stream closed"});
    }
    // The whole vector is queued at once, so a write that ends while waiting has taken none of its
    // bytes.
    if (!s->send_shut && core->has_room(*s)) {
      core->queue(*s, std::move(data));
      co_return StreamResult<void>{};
    }
    // The need for room is registered before the wait so the core knows to signal the wake when
    // room appears.
    core->wait_for_room(*s);
    if (!co_await s->wake.wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

asio::awaitable<StreamResult<void>> QuicSendStream::finish() {
  auto conn = conn_;
  auto s = s_;
  auto core = conn->core_;
  // Unlike the waiting methods, any peer stop fails here, even before its code is known, and
  // finish itself never waits.
  if (s->peer_stopped) co_return std::unexpected(stopped_error(s->stop_code.value_or(0)));
  if (s->reset_sent) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, "stream was reset"});
  if (s->fin_requested) {
    co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, "stream already finished"});
  }
  if (core->close_info()) co_return std::unexpected(detail::closed_stream_error(*core->close_info()));
  if (s->send_shut) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, "stream closed"});
  core->finish(*s);
  co_return StreamResult<void>{};
}

asio::awaitable<StreamResult<void>> QuicSendStream::delivered() {
  auto conn = conn_;
  auto s = s_;
  auto core = conn->core_;
  // Only bytes queued up to this call are awaited; writes made during the wait do not extend it.
  const std::uint64_t written = s->queued;
  for (;;) {
    if (s->peer_stopped) co_return std::unexpected(stopped_error(s->stop_code.value_or(0)));
    if (s->reset_sent) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, "stream was reset"});
    if (s->acked >= written) co_return StreamResult<void>{};
    if (core->close_info()) co_return std::unexpected(detail::closed_stream_error(*core->close_info()));
    if (!co_await s->wake.wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

void QuicSendStream::reset(std::uint64_t code) { conn_->core_->reset(*s_, code); }

std::uint64_t QuicSendStream::unsent() const { return s_->queued - s_->handed; }

std::uint64_t QuicSendStream::send_rate() const {
  // A bulk writer's pace is its window per round trip; acknowledgements come
  // in bursts (a repaired loss acknowledges much at once), which makes the
  // rate they seem to carry no guide.
  if (s_->bulk_window) {
    // Example: a window of 1,000,000 bytes and an rtt count of 20,000,000 (nanoseconds, as the 1e9
    // factor assumes) give 50,000,000 bytes per second.
    const auto rtt = conn_->core_->stats().smoothed_rtt;
    if (rtt.count() > 0) {
      return static_cast<std::uint64_t>(static_cast<double>(s_->bulk_window->bytes()) * 1e9 /
                                        static_cast<double>(rtt.count()));
    }
  }
  // Without a bulk window, or before any rtt sample, the rate comes from the averaged drains
  // recorded by note_drain, and it is 0 until one is recorded.
  return s_->drain_rate;
}

asio::awaitable<StreamResult<void>> QuicSendStream::unsent_at_most(std::uint64_t bytes) {
  auto conn = conn_;
  auto s = s_;
  auto core = conn->core_;
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t handed_at_start = s->handed;
  bool waited = false;
  for (;;) {
    if (auto ended = writing_ended(*s, *core)) co_return std::unexpected(std::move(*ended));
    // queued - handed is what the stream holds but has not yet passed on for sending.
    if (s->queued - s->handed <= bytes) {
      // An immediate pass measures nothing, so only a wait updates the drain rate.
      if (waited) note_drain(*s, start, handed_at_start);
      co_return StreamResult<void>{};
    }
    waited = true;
    // Keeps the largest bound among the waiters; a waiter with a smaller bound finds itself still
    // over it after the wake and waits again.
    s->unsent_limit = s->unsent_limit ? std::max(*s->unsent_limit, bytes) : bytes;
    if (!co_await s->wake.wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

asio::awaitable<StreamResult<void>> QuicSendStream::bulk_room(std::uint64_t lead) {
  auto conn = conn_;
  auto s = s_;
  auto core = conn->core_;
  // First waits until at most lead bytes remain unsent, then until the bytes in flight (handed but
  // unacknowledged) fit the bulk window.
  if (auto unsent = co_await unsent_at_most(lead); !unsent) co_return unsent;
  // Creating the window also switches send_rate over to the window-per-round-trip figure.
  if (!s->bulk_window) s->bulk_window.emplace();
  for (;;) {
    if (auto ended = writing_ended(*s, *core)) co_return std::unexpected(std::move(*ended));
    if (s->handed - s->acked <= s->bulk_window->bytes()) co_return StreamResult<void>{};
    s->bulk_waiting = true;
    if (!co_await s->wake.wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

asio::awaitable<StreamResult<void>> QuicSendStream::held_by_peer() {
  auto conn = conn_;
  auto s = s_;
  auto core = conn->core_;
  for (;;) {
    if (auto ended = writing_ended(*s, *core)) co_return std::unexpected(std::move(*ended));
    if (core->held_by_peer(*s)) co_return StreamResult<void>{};
    // Asks the core to signal the wake when the peer's state changes, since held_by_peer cannot be
    // awaited directly.
    s->held_waiting = true;
    if (!co_await s->wake.wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

asio::awaitable<StreamResult<std::uint64_t>> QuicSendStream::stopped() {
  auto conn = conn_;
  auto s = s_;
  auto core = conn->core_;
  for (;;) {
    if (s->peer_stopped && code_known(*s)) co_return s->stop_code.value_or(0);
    if (core->close_info()) co_return std::unexpected(detail::closed_stream_error(*core->close_info()));
    // Once the stream is closed, retired or reset by us without a known stop code, no stop can be
    // reported any more, so the wait fails instead of hanging.
    if (s->ngtcp2_closed || s->retired || s->reset_sent) {
      co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, "stream ended without being stopped"});
    }
    if (!co_await s->wake.wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

}  // namespace zelk::net
