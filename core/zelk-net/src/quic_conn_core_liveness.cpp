// ConnCore: whether the peer is still there. ngtcp2 1.11 has no call that
// sends a PING; its keep-alive does, once nothing was sent for the keep-alive
// timeout. A probe shortens that timeout while someone waits for the peer. A
// timeout of one nanosecond asks for a PING on the next write, though ngtcp2
// does not always add it there; the short timeout the probe keeps meanwhile
// sends one soon after.

#include <algorithm>

#include "quic_core.hpp"

namespace zelk::net::detail {

void ConnCore::heard(ngtcp2_tstamp at) {
  ++packets_heard_;
  last_heard_ = at;
  if (packet_waiters_ > 0) state_wake_.notify();
}

void ConnCore::apply_keep_alive() {
  if (!conn_) return;
  ngtcp2_duration timeout = UINT64_MAX;
  if (profile_.keep_alive.count() > 0) {
    timeout = static_cast<ngtcp2_duration>(profile_.keep_alive.count()) * NGTCP2_MILLISECONDS;
  }
  for (const ngtcp2_duration every : probe_intervals_) timeout = std::min(timeout, every);
  ngtcp2_conn_set_keep_alive_timeout(conn_, timeout);
}

void ConnCore::add_probe(ngtcp2_duration every, bool wake_on_packet) {
  probe_intervals_.push_back(std::max<ngtcp2_duration>(every, NGTCP2_MILLISECONDS));
  if (wake_on_packet) ++packet_waiters_;
  apply_keep_alive();
  // The shorter timeout may be due before the timer is set for; a longer one
  // (when a probe ends) only costs the timer a wake-up with nothing to do.
  if (conn_ && !in_ngtcp2_ && phase_ < Phase::Closing) arm_timer();
}

void ConnCore::remove_probe(ngtcp2_duration every, bool wake_on_packet) {
  const auto it = std::find(probe_intervals_.begin(), probe_intervals_.end(),
                            std::max<ngtcp2_duration>(every, NGTCP2_MILLISECONDS));
  if (it != probe_intervals_.end()) probe_intervals_.erase(it);
  if (wake_on_packet && packet_waiters_ > 0) --packet_waiters_;
  apply_keep_alive();
}

void ConnCore::probe_now() {
  if (!conn_ || !ep_ || phase_ >= Phase::Closing || in_ngtcp2_) return;
  // Whatever is due leaves first: ngtcp2 adds the keep-alive PING only to a
  // packet that has nothing else, so an acknowledgement written in the same
  // call would use up the expired keep-alive without one.
  flush();
  if (!conn_ || phase_ >= Phase::Closing) return;
  ngtcp2_conn_set_keep_alive_timeout(conn_, 1);
  flush();
  apply_keep_alive();
}

}  // namespace zelk::net::detail
