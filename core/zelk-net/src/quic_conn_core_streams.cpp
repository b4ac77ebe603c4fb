// ConnCore: the streams' send order, their retirement, and the operations
// the stream handles call.

#include <algorithm>

#include <asio/post.hpp>

#include "quic_core.hpp"

namespace zelk::net::detail {

void ConnCore::make_ready(Stream& s) {
  if (s.in_ready || s.flow_blocked || !s.has_unsent()) return;
  auto sp = find(s.id);
  if (!sp) return;
  s.in_ready = true;
  // Oldest stream first: a receiver reads video frames one stream after the
  // other, so interleaving them would fill the connection window with frames
  // it cannot read yet. The control stream is the oldest and never waits
  // behind bulk data.
  auto at = std::upper_bound(ready_.begin(), ready_.end(), s.id,
                             [](std::int64_t id, const std::shared_ptr<Stream>& r) { return id < r->id; });
  ready_.insert(at, std::move(sp));
}

void ConnCore::maybe_retire(Stream& s) {
  if (s.retired || s.awaiting_accept) return;
  if (s.has_recv && !s.recv_done) return;
  if (!s.ngtcp2_closed) return;
  auto keep = find(s.id);
  s.retired = true;
  s.chunks.clear();
  s.received.clear();
  streams_.erase(s.id);
  // The peer's stream slot is free once we are done with the stream, not
  // merely once ngtcp2 is: unread streams keep counting against its limit.
  if (!s.local) {
    (s.bidi ? credit_bidi_ : credit_uni_) += 1;
    apply_deferred();
  }
}

void ConnCore::apply_deferred() {
  if (in_ngtcp2_ || !conn_) return;
  bool any = false;
  if (credit_uni_ > 0) {
    ngtcp2_conn_extend_max_streams_uni(conn_, credit_uni_);
    credit_uni_ = 0;
    any = true;
  }
  if (credit_bidi_ > 0) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, credit_bidi_);
    credit_bidi_ = 0;
    any = true;
  }
  if (credit_bytes_ > 0) {
    ngtcp2_conn_extend_max_offset(conn_, credit_bytes_);
    credit_bytes_ = 0;
    any = true;
  }
  if (any) schedule_flush();
}

void ConnCore::schedule_flush() {
  if (flush_posted_ || !ep_ || !conn_) return;
  flush_posted_ = true;
  asio::post(ex_, [w = weak_from_this()] {
    if (auto self = w.lock()) {
      self->flush_posted_ = false;
      self->flush();
    }
  });
}

StreamResult<std::shared_ptr<Stream>> ConnCore::try_open(bool bidi) {
  if (close_info_) return std::unexpected(closed_stream_error(*close_info_));
  if (phase_ != Phase::Established || !conn_) return std::shared_ptr<Stream>{};
  std::int64_t id = -1;
  const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::shared_ptr<Stream>{};
  if (rv != 0) {
    return std::unexpected(
        StreamError{StreamError::Kind::ConnectionClosed, 0, std::string("cannot open stream: ") + ngtcp2_strerror(rv)});
  }
  return add_stream(id, true);
}

std::shared_ptr<Stream> ConnCore::pop_incoming(bool bidi) {
  auto& q = bidi ? incoming_bidi_ : incoming_uni_;
  if (q.empty()) return nullptr;
  auto s = std::move(q.front());
  q.pop_front();
  s->awaiting_accept = false;
  return s;
}

void ConnCore::consumed(Stream& s, std::size_t n) {
  if (!conn_ || n == 0) return;
  if (!s.fin_received) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  credit_bytes_ += n;
  apply_deferred();
}

void ConnCore::recv_finished(Stream& s) {
  if (s.recv_done) return;
  s.recv_done = true;
  auto keep = find(s.id);
  maybe_retire(s);
}

void ConnCore::stop(Stream& s, std::uint64_t code) {
  if (!s.has_recv || s.recv_done) return;
  auto keep = find(s.id);
  s.recv_done = true;
  credit_bytes_ += s.readable();
  s.received.clear();
  if (conn_ && phase_ < Phase::Closing && !s.fin_received && !s.reset_code && !s.ngtcp2_closed) {
    ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
  }
  s.wake.notify();
  apply_deferred();
  schedule_flush();
  maybe_retire(s);
}

bool ConnCore::has_room(const Stream& s) const {
  if (s.unacked() >= profile_.stream_receive_window || unacked_total_ >= profile_.send_window) return false;
  // Only while bytes leave: a peer that does not read must not hold up writes
  // that the windows above still allow.
  return s.queued - s.handed < kWriteAhead || s.flow_blocked || conn_flow_blocked_;
}

void ConnCore::wait_for_room(Stream& s) {
  if (s.waits_for_room) return;
  s.waits_for_room = true;
  if (auto sp = find(s.id)) room_waiters_.push_back(sp);
  if (s.held_waiting) {
    s.held_waiting = false;
    s.wake.notify();
  }
}

bool ConnCore::held_by_peer(const Stream& s) const {
  // Acknowledgements wake a parked writer, and through it whoever waits for
  // this; so does the writer parking.
  if (!conn_ || !s.waits_for_room || has_room(s) || s.handed == s.queued || s.acked != s.handed) return false;
  return ngtcp2_conn_get_max_stream_data_left(conn_, s.id) == 0 || ngtcp2_conn_get_max_data_left(conn_) == 0;
}

void ConnCore::queue(Stream& s, std::vector<std::uint8_t> data) {
  if (data.empty()) return;
  s.queued += data.size();
  unacked_total_ += data.size();
  s.chunks.push_back(std::move(data));
  make_ready(s);
  schedule_flush();
}

void ConnCore::finish(Stream& s) {
  s.fin_requested = true;
  make_ready(s);
  schedule_flush();
}

void ConnCore::reset(Stream& s, std::uint64_t code) {
  if (!s.has_send || s.reset_sent || s.ngtcp2_closed || s.retired) return;
  s.reset_sent = true;
  unacked_total_ -= std::min(s.unacked(), unacked_total_);
  if (conn_ && phase_ < Phase::Closing) ngtcp2_conn_shutdown_stream_write(conn_, 0, s.id, code);
  s.wake.notify();
  schedule_flush();
}

void ConnCore::release_send(Stream& s) {
  if (!s.fin_requested && !s.reset_sent && !s.send_shut && phase_ < Phase::Closing) finish(s);
}

void ConnCore::release_recv(Stream& s) {
  if (s.recv_done) return;
  if (s.reset_code || (s.fin_received && s.readable() == 0)) {
    recv_finished(s);
  } else {
    stop(s, 0);
  }
}

}  // namespace zelk::net::detail
