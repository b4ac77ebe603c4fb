// ConnCore: how a connection ends (an ngtcp2 error, a local or an
// application close, the endpoint going away) and what it tells its users.

#include <algorithm>

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include "quic_core.hpp"
#include "zelk/base/log.hpp"

namespace zelk::net::detail {
namespace {

constexpr std::string_view kLog = "zelk_net::quic";

std::string tls_alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  std::string text = fmt::format("tls alert {}", alert);
  if (name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    text += " (" + lower + ")";
  }
  return text;
}

// "transport error 0xa", "tls alert 120 (...)", plus the reason when there is one.
std::string transport_text(std::uint64_t code, std::string_view reason) {
  std::string text;
  if ((code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    text = tls_alert_text(static_cast<std::uint8_t>(code & 0xff));
  } else if (code == NGTCP2_NO_ERROR) {
    text = "no error";
  } else {
    text = fmt::format("transport error {:#x}", code);
  }
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return text;
}

std::string app_text(std::string_view who, std::uint64_t code, std::string_view reason) {
  if (reason.empty()) return fmt::format("connection closed {}: code {}", who, code);
  return fmt::format("connection closed {}: code {}: {}", who, code, reason);
}

CloseInfo peer_close(const ngtcp2_ccerr& e) {
  CloseInfo info;
  info.by_peer = true;
  info.code = e.error_code;
  info.reason.assign(reinterpret_cast<const char*>(e.reason), e.reason ? e.reasonlen : 0);
  if (e.type == NGTCP2_CCERR_TYPE_APPLICATION) {
    info.cause = CloseInfo::Cause::Application;
    info.text = app_text("by peer", info.code, info.reason);
  } else {
    info.cause = CloseInfo::Cause::Transport;
    info.text = "connection closed by peer: " + transport_text(info.code, info.reason);
  }
  return info;
}

CloseInfo simple_close(CloseInfo::Cause cause, std::string text) {
  CloseInfo info;
  info.cause = cause;
  info.text = std::move(text);
  return info;
}

}  // namespace

void ConnCore::handle_liberr(int rv) {
  if (!conn_ || phase_ >= Phase::Closing) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      enter_closed(peer_close(*ngtcp2_conn_get_ccerr(conn_)), Phase::Draining);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      if (!handshake_done_) {
        enter_closed(simple_close(CloseInfo::Cause::HandshakeTimeout, "handshake timed out"), Phase::Closed);
      } else {
        enter_closed(simple_close(CloseInfo::Cause::IdleTimeout, "idle timeout"), Phase::Closed);
      }
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      enter_closed(simple_close(CloseInfo::Cause::HandshakeTimeout, "handshake timed out"), Phase::Closed);
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      enter_closed(simple_close(CloseInfo::Cause::Transport, "connection dropped"), Phase::Closed);
      return;
    default:
      break;
  }
  ngtcp2_ccerr e{};
  CloseInfo info = simple_close(CloseInfo::Cause::Transport, {});
  const std::uint8_t alert = rv == NGTCP2_ERR_CRYPTO ? ngtcp2_conn_get_tls_alert(conn_) : 0;
  if (alert != 0) {
    ngtcp2_ccerr_set_tls_alert(&e, alert, nullptr, 0);
    info.text = "tls handshake failed: " + tls_alert_text(alert);
  } else {
    ngtcp2_ccerr_set_liberr(&e, rv, nullptr, 0);
    info.text = std::string("connection failed: ") + ngtcp2_strerror(rv);
  }
  info.code = e.error_code;
  fail_local(e, std::move(info));
}

void ConnCore::close_app(std::uint64_t code, std::string_view reason) {
  if (!conn_ || phase_ >= Phase::Closing || close_after_send_) return;
  // What was written before the close still goes out first: a dialer that
  // closes right after connect() returned still owes the server its last
  // handshake message, and pacing may hold back data written just before.
  // The wait is short and bounded; acknowledgements are the caller's concern.
  close_after_send_ = PendingClose{code, std::string(reason), now_ts() + kCloseSendBudget};
  flush();
  close_if_sent();
}

bool ConnCore::has_unsent_data() const {
  if (!pending_.empty()) return true;
  return std::any_of(ready_.begin(), ready_.end(),
                     [](const std::shared_ptr<Stream>& s) { return s->has_unsent() && !s->flow_blocked; });
}

void ConnCore::close_if_sent() {
  if (!close_after_send_ || !conn_ || phase_ >= Phase::Closing) return;
  if (has_unsent_data() && now_ts() < close_after_send_->deadline) return;
  const PendingClose pending = std::move(*close_after_send_);
  close_after_send_.reset();
  CloseInfo info;
  info.cause = CloseInfo::Cause::Application;
  info.code = pending.code;
  info.reason = pending.reason;
  info.text = app_text("locally", pending.code, pending.reason);
  ngtcp2_ccerr e{};
  ngtcp2_ccerr_set_application_error(&e, pending.code, reinterpret_cast<const std::uint8_t*>(pending.reason.data()),
                                     pending.reason.size());
  fail_local(e, std::move(info));
}

void ConnCore::fail_local(const ngtcp2_ccerr& ccerr, CloseInfo info) {
  std::vector<std::uint8_t> packet(std::max<std::size_t>(NGTCP2_MAX_UDP_PAYLOAD_SIZE,
                                                         ngtcp2_conn_get_max_tx_udp_payload_size(conn_)));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  in_ngtcp2_ = true;
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet.data(), packet.size(), &ccerr, now_ts());
  in_ngtcp2_ = false;
  if (n > 0) {
    packet.resize(static_cast<std::size_t>(n));
    close_packet_ = std::move(packet);
    send_close_packet();
  }
  // Linger to repeat the close only if the peer has shown signs of life.
  enter_closed(std::move(info), n > 0 && got_packet_ ? Phase::Closing : Phase::Closed);
}

void ConnCore::enter_closed(CloseInfo info, Phase phase) {
  if (!close_info_) {
    log::debug(kLog, "quic connection closed",
               {log::kv("remote", fmt::format("{}", remote().address().to_string())), log::kv("reason", info.text)});
    close_info_ = std::move(info);
  }
  phase_ = phase;
  ready_.clear();
  wake_all();
  if (phase == Phase::Closing || phase == Phase::Draining) {
    close_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    arm_timer();
  } else {
    finish_removal();
  }
}

void ConnCore::finish_removal() {
  phase_ = Phase::Closed;
  if (ep_) ep_->remove(*this);  // calls detach()
}

void ConnCore::endpoint_closing() {
  // What is queued for the peer (a last message, a session's end) goes out
  // first, as far as the windows allow; this may also complete a pending
  // close_app().
  if (conn_ && ep_ && phase_ < Phase::Closing) flush();
  if (ep_) {
    // Packets that met a full socket go now: nothing sends them later.
    for (const auto& b : pending_) ep_->send_last(b.to, b.data.data(), b.data.size(), b.segment);
    pending_.clear();
  }
  if (conn_ && ep_ && phase_ < Phase::Closing) {
    ngtcp2_ccerr e{};
    const std::string_view reason = "endpoint closed";
    ngtcp2_ccerr_set_application_error(&e, 0, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    std::vector<std::uint8_t> packet(ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet.data(), packet.size(), &e, now_ts());
    if (n > 0) {
      packets_sent_ += 1;
      ep_->send_last(remote_, packet.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    }
  } else if (ep_ && phase_ == Phase::Closing && !close_packet_.empty()) {
    // Our close went once; the endpoint no longer answers a peer that
    // missed it, so it goes once more.
    ep_->send_last(remote_, close_packet_.data(), close_packet_.size(), close_packet_.size());
  }
  if (!close_info_) close_info_ = simple_close(CloseInfo::Cause::EndpointClosed, "endpoint closed");
  phase_ = Phase::Closed;
  wake_all();
}

void ConnCore::detach() {
  phase_ = Phase::Closed;
  if (!close_info_) close_info_ = simple_close(CloseInfo::Cause::EndpointClosed, "endpoint closed");
  timer_.cancel();
  for (auto& [id, s] : streams_) {
    // Pending writes and reads fail from here on; unread data stays readable.
    s->chunks.clear();
    s->send_shut = true;
    s->wake.notify();
  }
  streams_.clear();
  ready_.clear();
  room_waiters_.clear();
  pending_.clear();
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  tls_link_.conn = nullptr;
  session_.reset();
  ep_ = nullptr;
  wake_all();
}

void ConnCore::wake_all() {
  state_wake_.notify();
  for (auto& [id, s] : streams_) s->wake.notify();
  for (auto& s : incoming_bidi_) s->wake.notify();
  for (auto& s : incoming_uni_) s->wake.notify();
}

}  // namespace zelk::net::detail
