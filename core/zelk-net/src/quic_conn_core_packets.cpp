// ConnCore: packets in from the endpoint, packets out through it.

#include <algorithm>
#include <cstring>

#include "quic_core.hpp"

namespace zelk::net::detail {
namespace {

constexpr std::size_t kMaxVecs = 16;

// Byte equality, cheap enough for every packet; a false "differs" only costs a copy.
bool same_bytes(const SockAddr& s, const ngtcp2_addr& a) {
  return s.len == a.addrlen && std::memcmp(&s.storage, a.addr, s.len) == 0;
}

SockAddr sockaddr_of(const ngtcp2_addr& a) {
  SockAddr s;
  std::memcpy(&s.storage, a.addr, std::min<std::size_t>(a.addrlen, sizeof s.storage));
  s.len = a.addrlen;
  return s;
}

}  // namespace

// ---- packets in ----

void ConnCore::on_datagram(const SockAddr& from, const std::uint8_t* data, std::size_t len) {
  if (phase_ == Phase::Closing) {
    // Each packet from a peer that missed our close gets the close again.
    send_close_packet();
    return;
  }
  if (phase_ == Phase::Draining || phase_ == Phase::Closed || !conn_) return;
  ++packets_received_;
  const ngtcp2_path path = path_to(from);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  in_ngtcp2_ = true;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
  in_ngtcp2_ = false;
  if (rv == 0) {
    got_packet_ = true;
    const ngtcp2_addr& now_remote = ngtcp2_conn_get_path(conn_)->remote;
    if (!same_bytes(remote_, now_remote)) remote_ = sockaddr_of(now_remote);
    heard(ts);
  }
  apply_deferred();
  if (rv != 0) handle_liberr(rv);
}

// ---- packets out ----

void ConnCore::send_packets(const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  packets_sent_ += (len + segment - 1) / segment;
  if (ep_) ep_->send(*this, to, data, len, segment);
}

void ConnCore::flush() {
  if (!conn_ || !ep_) return;
  // Packets that met a full socket, a close among them, still go once it has room.
  if (!pending_.empty() && !ep_->retry_pending(*this)) return;
  if (phase_ >= Phase::Closing) return;

  const ngtcp2_tstamp ts = now_ts();
  // Each packet gets room for a probe; a burst and a batch are counted in
  // packets of the size the path has shown it carries, which is smaller
  // while probing goes on or when the path carries less than the interface.
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t path_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t budget = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / path_udp);
  std::vector<std::uint8_t>& buf = ep_->tx_buffer();
  if (buf.size() < kMaxGsoBytes + max_udp) buf.resize(kMaxGsoBytes + max_udp);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  SockAddr batch_to;
  std::size_t off = 0, count = 0, seg = 0, produced = 0;
  bool streams_blocked = false;
  bool socket_full = false;

  auto send_batch = [&] {
    if (off == 0) return;
    const std::size_t before = pending_.size();
    send_packets(batch_to, buf.data(), off, seg);
    if (pending_.size() > before) socket_full = true;
    off = count = seg = 0;
  };

  while (produced < budget && !socket_full) {
    if (count == kMaxGsoSegments || off + path_udp > kMaxGsoBytes) send_batch();
    std::shared_ptr<Stream> s;
    if (!streams_blocked) {
      while (!ready_.empty() && !ready_.front()->has_unsent()) {
        ready_.front()->in_ready = false;
        ready_.pop_front();
      }
      if (!ready_.empty()) s = ready_.front();
    }
    ngtcp2_vec vec[kMaxVecs];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      std::size_t idx = s->send_idx, pos = s->send_pos;
      std::uint64_t gathered = 0;
      // Enough to fill one packet: more would only be looked at and left.
      for (; idx < s->chunks.size() && nvec < kMaxVecs && gathered < max_udp; ++idx, pos = 0) {
        auto& c = s->chunks[idx];
        vec[nvec++] = ngtcp2_vec{c.data() + pos, c.size() - pos};
        gathered += c.size() - pos;
      }
      if (s->fin_requested && s->handed + gathered == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    std::uint8_t* dest = buf.data() + off;
    ngtcp2_ssize consumed = -1;
    in_ngtcp2_ = true;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, max_udp, &consumed, flags,
                                                     s ? s->id : -1, vec, nvec, ts);
    in_ngtcp2_ = false;
    if (s && consumed > 0) conn_flow_blocked_ = false;
    if (s && consumed >= 0) {
      auto left = static_cast<std::uint64_t>(consumed);
      s->handed += left;
      while (left > 0) {
        auto& c = s->chunks[s->send_idx];
        const std::uint64_t take = std::min<std::uint64_t>(left, c.size() - s->send_pos);
        s->send_pos += take;
        left -= take;
        if (s->send_pos == c.size()) {
          ++s->send_idx;
          s->send_pos = 0;
        }
      }
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->handed == s->queued) s->fin_sent = true;
      if (s->waits_for_room && s->queued - s->handed < kWriteAhead / 2) wake_room_waiters();
      if (s->unsent_limit && s->queued - s->handed <= *s->unsent_limit) {
        s->unsent_limit.reset();
        s->wake.notify();
      }
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        if (ngtcp2_conn_get_max_stream_data_left(conn_, s->id) == 0) {
          s->flow_blocked = true;
          s->in_ready = false;
          ready_.pop_front();
        } else {
          streams_blocked = true;  // the connection window, not this stream's
          conn_flow_blocked_ = true;
        }
        wake_room_waiters();
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        // Only the peer's STOP_SENDING shuts a stream we still write to.
        if (!s->reset_sent) s->peer_stopped = true;
        s->send_shut = true;
        s->in_ready = false;
        ready_.pop_front();
        s->wake.notify();
        continue;
      }
      send_batch();
      apply_deferred();
      handle_liberr(static_cast<int>(n));
      return;
    }
    if (s && !ready_.empty() && ready_.front() == s) {
      if (!s->has_unsent() || s->flow_blocked) {
        s->in_ready = false;
        ready_.pop_front();
      }
    }
    if (n == 0) break;
    ++produced;
    const auto size = static_cast<std::size_t>(n);
    if (count > 0 && (!same_bytes(batch_to, ps.path.remote) || size > seg)) {
      // Cannot join the batch: send the batch, then start anew with this packet.
      std::vector<std::uint8_t> packet(dest, dest + size);
      send_batch();
      std::memcpy(buf.data(), packet.data(), size);
    }
    if (count == 0) {
      batch_to = sockaddr_of(ps.path.remote);
      seg = size;
    }
    off += size;
    ++count;
    if (size < seg) send_batch();  // a short packet ends a batch
  }
  send_batch();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  apply_deferred();
  arm_timer();
  if (close_after_send_) close_if_sent();
}

void ConnCore::send_close_packet() {
  if (close_packet_.empty()) return;
  send_packets(remote_, close_packet_.data(), close_packet_.size(), close_packet_.size());
}

}  // namespace zelk::net::detail
