/*
 * QuicConnection is the coroutine-facing handle over a shared ConnCore. Each awaitable operation
 * loops: it checks the core's state (handshake done, close info, a stream opened or waiting,
 * packets heard), and otherwise suspends on the core's state_wake() until something changes. A
 * wait that returns false ends the operation as cancelled. Stream handles get both this
 * connection, which keeps it alive, and the core's Stream. The liveness waits hold a ProbeScope so
 * the core keeps probing while they wait, and a StateAlarm so the state wait also ends at their
 * deadline.
 */
#include "zelk/net/quic_connection.hpp"

#include <algorithm>

#include "quic_core.hpp"
#include "zelk/net/net_error.hpp"
#include "zelk/net/quic_endpoint.hpp"

namespace zelk::net {

using detail::ConnCore;

namespace {

// Negative durations clamp to zero before scaling to ngtcp2's nanosecond ticks, so 25 ms becomes
// 25 * NGTCP2_MILLISECONDS and -5 ms becomes 0.
ngtcp2_duration to_duration(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(std::max<std::int64_t>(d.count(), 0)) * NGTCP2_MILLISECONDS;
}

// Reads an ngtcp2 timestamp as nanoseconds on steady_clock, which is what lets until_silent
// compare last_heard() with steady_clock::now().
std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

// A liveness operation's probing, for as long as the operation waits.
// How often a probe's PING goes out again while nothing answers: a live
// peer answers within a few round trips.
constexpr std::chrono::milliseconds kProbeRepeat{25};

// Ties a probe registration to a scope: it is added on construction and removed with the same
// interval and flag on destruction. Probing therefore lasts exactly as long as the coroutine frame
// holding it, also when the wait is cancelled or returns early. Copies are deleted because each
// copy would remove the probe once more.
class ProbeScope {
 public:
  ProbeScope(std::shared_ptr<ConnCore> core, ngtcp2_duration every, bool wake_on_packet)
      : core_(std::move(core)), every_(every), wake_on_packet_(wake_on_packet) {
    core_->add_probe(every_, wake_on_packet_);
  }
  ProbeScope(const ProbeScope&) = delete;
  ProbeScope& operator=(const ProbeScope&) = delete;
  ~ProbeScope() { core_->remove_probe(every_, wake_on_packet_); }

 private:
  std::shared_ptr<ConnCore> core_;
  ngtcp2_duration every_;
  bool wake_on_packet_;
};

// Wakes the connection's state waiters at a given time, so that a wait on
// state_wake() also ends by then.
class StateAlarm {
 public:
  explicit StateAlarm(std::shared_ptr<ConnCore> core) : core_(std::move(core)), timer_(core_->executor()) {}

  // Re-arming for the same time is skipped. A new time resets the expiry, which cancels the
  // pending wait, so the old handler sees an error and does not notify. Destroying the alarm
  // cancels the wait in the same way. The handler's copy of the core keeps it alive until the
  // handler runs.
  void set(std::chrono::steady_clock::time_point at) {
    if (at == set_for_) return;
    set_for_ = at;
    timer_.expires_at(at);
    timer_.async_wait([core = core_](const std::error_code& ec) {
      if (!ec) core->state_wake().notify();
    });
  }

 private:
  std::shared_ptr<ConnCore> core_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point set_for_{};
};

}  // namespace

QuicConnection::QuicConnection(std::shared_ptr<ConnCore> core, std::shared_ptr<QuicEndpoint> endpoint)
    : core_(std::move(core)), endpoint_(std::move(endpoint)) {}

// Closes with application code 0 and no reason; the peer sees this as an application close with
// code 0.
QuicConnection::~QuicConnection() { core_->close_app(0, {}); }

// The local copy of core_ keeps the core alive in the coroutine frame. Success is checked before
// close info, so a handshake that completed before a close still reports success.
asio::awaitable<zelk::Result<void>> QuicConnection::handshake() {
  auto core = core_;
  for (;;) {
    if (core->handshake_done()) co_return zelk::Result<void>{};
    if (core->close_info()) co_return zelk::fail(NetError::connection(core->close_info()->text));
    if (!co_await core->state_wake().wait()) co_return zelk::fail(NetError::connection("operation cancelled"));
  }
}

// try_open gives an error once the connection has closed, a stream, or null while the connection
// is not yet established or the peer's stream limit is reached. Only null leads to waiting for a
// state change. Both halves share one Stream and hold this connection.
asio::awaitable<StreamResult<QuicBiStream>> QuicConnection::open_bi() {
  auto self = shared_from_this();
  auto core = core_;
  for (;;) {
    auto opened = core->try_open(true);
    if (!opened) co_return std::unexpected(opened.error());
    if (*opened) {
      QuicBiStream bi;
      bi.send = std::make_unique<QuicSendStream>(self, *opened);
      bi.recv = std::make_unique<QuicRecvStream>(self, *opened);
      co_return bi;
    }
    if (!co_await core->state_wake().wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

asio::awaitable<StreamResult<std::unique_ptr<QuicSendStream>>> QuicConnection::open_uni() {
  auto self = shared_from_this();
  auto core = core_;
  for (;;) {
    auto opened = core->try_open(false);
    if (!opened) co_return std::unexpected(opened.error());
    if (*opened) co_return std::make_unique<QuicSendStream>(self, *opened);
    if (!co_await core->state_wake().wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

// Incoming streams are popped before the close is checked, so streams that were already queued are
// drained even after a close.
asio::awaitable<StreamResult<QuicBiStream>> QuicConnection::accept_bi() {
  auto self = shared_from_this();
  auto core = core_;
  for (;;) {
    // Streams that arrived before the connection closed are still handed out.
    if (auto s = core->pop_incoming(true)) {
      QuicBiStream bi;
      bi.send = std::make_unique<QuicSendStream>(self, s);
      bi.recv = std::make_unique<QuicRecvStream>(self, s);
      co_return bi;
    }
    if (core->close_info()) co_return std::unexpected(detail::closed_stream_error(*core->close_info()));
    if (!co_await core->state_wake().wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

asio::awaitable<StreamResult<std::unique_ptr<QuicRecvStream>>> QuicConnection::accept_uni() {
  auto self = shared_from_this();
  auto core = core_;
  for (;;) {
    if (auto s = core->pop_incoming(false)) co_return std::make_unique<QuicRecvStream>(self, s);
    if (core->close_info()) co_return std::unexpected(detail::closed_stream_error(*core->close_info()));
    if (!co_await core->state_wake().wait()) co_return std::unexpected(detail::cancelled_stream_error());
  }
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) { core_->close_app(code, reason); }

// On cancellation this returns a CloseInfo whose only set field is the text.
asio::awaitable<CloseInfo> QuicConnection::closed() {
  auto core = core_;
  for (;;) {
    if (core->close_info()) co_return *core->close_info();
    if (!co_await core->state_wake().wait()) {
      CloseInfo cancelled;
      cancelled.text = "operation cancelled";
      co_return cancelled;
    }
  }
}

std::optional<CloseInfo> QuicConnection::close_info() const { return core_->close_info(); }

// Any packet counted after the snapshot means the peer answered. The probe interval is min(limit /
// 4, 25 ms): 10 s gives 25 ms, and 60 ms gives 15 ms. wake_on_packet makes an arriving packet end
// the state wait. probe_now sends the first PING at once instead of after an interval. The packet
// check comes before the deadline check, so an answer that arrives at the deadline still counts.
asio::awaitable<bool> QuicConnection::answers_within(std::chrono::milliseconds limit) {
  auto core = core_;
  if (core->close_info()) co_return false;
  const std::uint64_t heard = core->packets_heard();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Should the PING be lost, or held back, the keep-alive sends more while
  // the wait lasts.
  ProbeScope probing(core, to_duration(std::min<std::chrono::milliseconds>(limit / 4, kProbeRepeat)), true);
  core->probe_now();
  StateAlarm alarm(core);
  alarm.set(deadline);
  for (;;) {
    if (core->close_info()) co_return false;
    if (core->packets_heard() != heard) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    if (!co_await core->state_wake().wait()) co_return false;
  }
}

// The silence is due `quiet` after the later of the start and the last packet heard. With quiet 1
// s and a packet 0.3 s after the start, it is due at 1.3 s. Packets do not wake this wait: they
// only move the due time later, and the alarm firing at the old time leads to a recompute and a
// re-set.
asio::awaitable<void> QuicConnection::until_silent(std::chrono::milliseconds quiet) {
  auto core = core_;
  if (core->close_info()) co_return;
  const auto since = std::chrono::steady_clock::now();
  // No PING now: the keep-alive sends one once a quarter of `quiet` passed
  // without anything sent, which any packet in between makes unnecessary.
  ProbeScope probing(core, to_duration(quiet / 4), false);
  StateAlarm alarm(core);
  for (;;) {
    if (core->close_info()) co_return;
    const auto due = std::max(since, to_time_point(core->last_heard())) + quiet;
    if (std::chrono::steady_clock::now() >= due) co_return;
    alarm.set(due);
    if (!co_await core->state_wake().wait()) co_return;
  }
}

asio::ip::udp::endpoint QuicConnection::remote_endpoint() const { return core_->remote(); }

std::optional<Sha256> QuicConnection::peer_cert_sha256() const { return core_->peer_cert(); }


QuicConnectionStats QuicConnection::stats() const { return core_->stats(); }

}  // namespace zelk::net
