// ConnCore: what ngtcp2 reports from inside its calls. Each handler only
// records state and wakes waiters.

#include <algorithm>

#include "quic_core.hpp"

namespace zelk::net::detail {

void ConnCore::on_handshake_completed() {
  handshake_done_ = true;
  if (phase_ == Phase::Handshaking) phase_ = Phase::Established;
  state_wake_.notify();
}

Stream* ConnCore::find_raw(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Stream> ConnCore::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<Stream> ConnCore::add_stream(std::int64_t id, bool local) {
  auto s = std::make_shared<Stream>(id, local, ex_, pool_);
  streams_[id] = s;
  return s;
}

std::shared_ptr<Stream> ConnCore::peer_stream(std::int64_t id) {
  if (ngtcp2_conn_is_local_stream(conn_, id)) return find(id);
  if (auto s = find(id)) return s;
  const bool bidi = ngtcp2_is_bidi_stream(id) != 0;
  const auto index = static_cast<std::uint64_t>(id) >> 2;
  std::uint64_t& next = bidi ? next_peer_bidi_ : next_peer_uni_;
  if (index < next) return nullptr;  // seen before and already finished
  // The peer may skip IDs; the skipped streams exist too and come first.
  std::shared_ptr<Stream> s;
  for (std::uint64_t i = next; i <= index; ++i) {
    s = add_stream(static_cast<std::int64_t>((i << 2) | (static_cast<std::uint64_t>(id) & 3)), false);
    s->awaiting_accept = true;
    (bidi ? incoming_bidi_ : incoming_uni_).push_back(s);
  }
  next = index + 1;
  state_wake_.notify();
  return s;
}

void ConnCore::on_stream_open(std::int64_t id) { peer_stream(id); }

void ConnCore::on_stream_data(std::int64_t id, bool fin, const std::uint8_t* data, std::size_t len) {
  Stream* s = find_raw(id);
  if (!s) s = peer_stream(id).get();  // the map keeps it
  if (!s || !s->has_recv) return;
  if (s->recv_done || s->reset_code) {
    // Nobody will read these bytes; they must not shrink the connection window.
    credit_bytes_ += len;
  } else {
    s->received.append(data, len);
    s->wake.notify();
  }
  if (fin) s->fin_received = true;
  maybe_retire(*s);
}

void ConnCore::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  Stream* s = find_raw(id);
  if (!s) return;
  const std::uint64_t end = offset + len;
  if (end <= s->acked) return;
  if (!s->reset_sent) unacked_total_ -= std::min(end - s->acked, unacked_total_);
  if (s->bulk_window) {
    ngtcp2_conn_info info;
    ngtcp2_conn_get_conn_info(conn_, &info);
    if (info.min_rtt != UINT64_MAX) {
      s->bulk_window->on_acked(end - s->acked, std::chrono::nanoseconds(info.latest_rtt),
                               std::chrono::nanoseconds(info.min_rtt));
    }
  }
  s->acked = end;
  while (!s->chunks.empty() && s->chunks_offset + s->chunks.front().size() <= s->acked) {
    s->chunks_offset += s->chunks.front().size();
    s->chunks.pop_front();
    if (s->send_idx > 0) --s->send_idx;
  }
  // Everything written has arrived: whoever waits for that may go on; so may
  // a bulk writer once little enough is in flight.
  if (s->acked == s->queued || (s->bulk_waiting && s->handed - s->acked <= s->bulk_window->bytes())) {
    s->bulk_waiting = false;
    s->wake.notify();
  }
  wake_room_waiters();
}

void ConnCore::wake_room_waiters() {
  if (room_waiters_.empty()) return;
  auto waiters = std::move(room_waiters_);
  room_waiters_.clear();
  for (auto& w : waiters) {
    if (auto ws = w.lock()) {
      ws->waits_for_room = false;
      ws->wake.notify();
    }
  }
}

void ConnCore::on_stream_close(std::int64_t id, bool has_code, std::uint64_t code) {
  auto s = find(id);
  if (!s) return;
  s->ngtcp2_closed = true;
  if (conn_) stream_packets_lost_ += ngtcp2_conn_get_stream_loss_count(conn_, id);
  if (s->has_send) {
    const bool delivered = s->fin_sent && s->acked == s->queued;
    // Closed with a code although we neither reset it nor had it all
    // delivered: the peer asked us to stop sending.
    if (has_code && !s->reset_sent && !delivered) {
      s->peer_stopped = true;
      if (!s->stop_code) s->stop_code = code;
    }
    s->send_shut = true;
    if (!s->reset_sent) unacked_total_ -= std::min(s->unacked(), unacked_total_);
    s->acked = s->queued;
  }
  s->wake.notify();
  maybe_retire(*s);
}

void ConnCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto s = peer_stream(id);
  if (!s || !s->has_recv || s->reset_code || s->fin_received) return;
  s->reset_code = code;
  // What was received but never read no longer counts against the window.
  credit_bytes_ += s->readable();
  s->received.clear();
  s->wake.notify();
  maybe_retire(*s);
}

void ConnCore::on_extend_max_stream_data(std::int64_t id) {
  auto s = find(id);
  if (!s || !s->flow_blocked) return;
  s->flow_blocked = false;
  make_ready(*s);
}

void ConnCore::on_new_cid(const ngtcp2_cid& cid) {
  cids_.emplace_back(cid.data, cid.data + cid.datalen);
  if (ep_) ep_->route(cids_.back(), shared_from_this());
}

void ConnCore::on_retired_cid(const ngtcp2_cid& cid) {
  std::vector<std::uint8_t> key(cid.data, cid.data + cid.datalen);
  auto it = std::find(cids_.begin(), cids_.end(), key);
  if (it == cids_.end()) return;
  cids_.erase(it);
  if (ep_) ep_->unroute(key);
}

}  // namespace zelk::net::detail
