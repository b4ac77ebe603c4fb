#include <algorithm>
#include <cstring>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic_core.hpp"
#include "zelk/base/log.hpp"
#include "zelk/net/net_error.hpp"

namespace zelk::net::detail {
namespace {

constexpr std::string_view kLog = "zelk_net::quic";
constexpr std::size_t kMaxVecs = 16;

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

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, v.data(), n);
  return v;
}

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

// Static trampolines from ngtcp2's C callbacks into the connection.
struct ConnCore::Callbacks {
  static ConnCore& self(void* user_data) { return *static_cast<ConnCore*>(user_data); }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    self(ud).on_handshake_completed();
    return 0;
  }
  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* ud, void*) {
    self(ud).on_stream_data(id, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0, data, len);
    return 0;
  }
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* ud, void*) {
    self(ud).on_acked(id, offset, len);
    return 0;
  }
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
    self(ud).on_stream_open(id);
    return 0;
  }
  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
    self(ud).on_stream_close(id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0, code);
    return 0;
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
    self(ud).on_stream_reset(id, code);
    return 0;
  }
  static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
    self(ud).state_wake_.notify();
    return 0;
  }
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    self(ud).on_extend_max_stream_data(id);
    return 0;
  }
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* ud) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (self(ud).ep_) self(ud).ep_->stamp_cid(cid->data, cidlen);
    cid->datalen = cidlen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self(ud).on_new_cid(*cid);
    return 0;
  }
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    self(ud).on_retired_cid(*cid);
    return 0;
  }

  static ngtcp2_callbacks make(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = &handshake_completed;
    cb.recv_stream_data = &recv_stream_data;
    cb.acked_stream_data_offset = &acked_stream_data_offset;
    cb.stream_open = &stream_open;
    cb.stream_close = &stream_close;
    cb.stream_reset = &stream_reset;
    cb.extend_max_local_streams_bidi = &extend_max_local_streams;
    cb.extend_max_local_streams_uni = &extend_max_local_streams;
    cb.extend_max_stream_data = &extend_max_stream_data;
    cb.rand = &rand;
    cb.get_new_connection_id = &get_new_connection_id;
    cb.remove_connection_id = &remove_connection_id;
    return cb;
  }
};

ConnCore::ConnCore(EndpointCore& ep, bool inbound, const TransportProfile& profile)
    : ep_(&ep),
      ex_(ep.executor()),
      inbound_(inbound),
      profile_(profile),
      timer_(ep.executor()),
      state_wake_(ep.executor()),
      pool_(ep.block_pool()) {}

ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
}

zelk::Result<std::shared_ptr<ConnCore>> ConnCore::dial(EndpointCore& ep, const SockAddr& remote,
                                                       std::string_view server_name, const QuicClientConfig& cfg) {
  auto c = std::make_shared<ConnCore>(ep, false, cfg.transport);
  std::string error;
  if (!c->init_client(remote, server_name, cfg, error)) return zelk::fail(NetError::connect(error));
  return c;
}

std::shared_ptr<ConnCore> ConnCore::answer(EndpointCore& ep, const ngtcp2_pkt_hd& hd, const SockAddr& remote,
                                           const QuicServerConfig& cfg, const ngtcp2_cid* retried_odcid) {
  auto c = std::make_shared<ConnCore>(ep, true, cfg.transport);
  if (!c->init_server(hd, remote, cfg, retried_odcid)) return nullptr;
  return c;
}

void ConnCore::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  probes_ = pmtu_probes(interface_max_udp_payload(remote_.to_endpoint()));
  const auto idle = static_cast<ngtcp2_duration>(profile_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  // Path MTU probing raises the datagram size from 1200 towards what the
  // interface to the peer carries, keeping the largest size acknowledged.
  s.max_tx_udp_payload_size = *std::max_element(probes_.begin(), probes_.end());
  s.pmtud_probes = probes_.data();
  s.pmtud_probeslen = probes_.size();
  // The idle timeout bounds the handshake as well (ngtcp2's own idle timer
  // waits at least three probe timeouts, seconds during a handshake).
  s.handshake_timeout = idle;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = profile_.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = profile_.stream_receive_window;
  p.initial_max_stream_data_uni = profile_.stream_receive_window;
  p.initial_max_data = profile_.receive_window;
  p.initial_max_streams_bidi = profile_.max_peer_bidi_streams;
  p.initial_max_streams_uni = profile_.max_peer_uni_streams;
  p.max_idle_timeout = idle;
  // Punch packets are told apart by the QUIC bit, so ours is never greased;
  // the endpoint routes by connection ID before it looks at that bit anyway.
  p.grease_quic_bit = 0;
}

ngtcp2_path ConnCore::path_to(const SockAddr& remote) {
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local_.get());
  path.local.addrlen = local_.len;
  path.remote.addr = const_cast<sockaddr*>(remote.get());
  path.remote.addrlen = remote.len;
  return path;
}

bool ConnCore::init_client(const SockAddr& remote, std::string_view server_name, const QuicClientConfig& cfg,
                           std::string& error) {
  remote_ = remote;
  local_ = ep_->local_addr();
  ngtcp2_cid dcid, scid;
  auto d = random_bytes(kCidLen);
  auto s = random_bytes(kCidLen);
  ngtcp2_cid_init(&dcid, d.data(), d.size());
  ngtcp2_cid_init(&scid, s.data(), s.size());
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  const ngtcp2_callbacks cb = Callbacks::make(true);
  const ngtcp2_path path = path_to(remote_);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    error = std::string("cannot create connection: ") + ngtcp2_strerror(rv);
    return false;
  }
  tls_link_.conn = conn_;
  client_tls_ = cfg.tls;
  auto session = make_client_session(*cfg.tls, server_name, tls_link_);
  if (!session) {
    error = "tls: " + session.error().message();
    return false;
  }
  attach_session(std::move(*session), std::move(s));
  return true;
}

void ConnCore::attach_session(TlsSession session, std::vector<std::uint8_t> own_cid) {
  session_ = std::move(session);
  ngtcp2_conn_set_tls_native_handle(conn_, session_.get());
  if (profile_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(profile_.keep_alive.count()) * NGTCP2_MILLISECONDS);
  }
  cids_.push_back(std::move(own_cid));
}

bool ConnCore::init_server(const ngtcp2_pkt_hd& hd, const SockAddr& remote, const QuicServerConfig& cfg,
                           const ngtcp2_cid* retried_odcid) {
  remote_ = remote;
  local_ = ep_->local_addr();
  ngtcp2_cid scid;
  auto s = random_bytes(kCidLen);
  ep_->stamp_cid(s.data(), s.size());
  ngtcp2_cid_init(&scid, s.data(), s.size());
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  if (retried_odcid) {
    // The client proved its address with our Retry: its first ID is the
    // original one, the ID it addresses now is the one the Retry gave it.
    params.original_dcid = *retried_odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
    settings.tokenlen = hd.tokenlen;
    settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  }
  const ngtcp2_callbacks cb = Callbacks::make(false);
  const ngtcp2_path path = path_to(remote_);
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this) !=
      0) {
    conn_ = nullptr;
    return false;
  }
  tls_link_.conn = conn_;
  server_tls_ = cfg.tls;
  auto session = make_server_session(*cfg.tls, tls_link_);
  if (!session) {
    log::debug(kLog, "cannot start inbound tls session", {log::kv("error", session.error().message())});
    return false;
  }
  attach_session(std::move(*session), std::move(s));
  // The client keeps addressing its own random ID until it learns ours.
  cids_.emplace_back(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  return true;
}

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
  in_ngtcp2_ = true;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  in_ngtcp2_ = false;
  if (rv == 0) {
    got_packet_ = true;
    const ngtcp2_addr& now_remote = ngtcp2_conn_get_path(conn_)->remote;
    if (!same_bytes(remote_, now_remote)) remote_ = sockaddr_of(now_remote);
  }
  apply_deferred();
  if (rv != 0) handle_liberr(rv);
}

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

// ---- ngtcp2 events ----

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

// ---- stream bookkeeping ----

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

// ---- packets out ----

void ConnCore::send_packets(const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  packets_sent_ += (len + segment - 1) / segment;
  if (ep_) ep_->send(*this, to, data, len, segment);
}

void ConnCore::flush() {
  if (!conn_ || !ep_ || phase_ >= Phase::Closing) return;
  if (!pending_.empty() && !ep_->retry_pending(*this)) return;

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

// ---- closing ----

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
  if (conn_ && phase_ < Phase::Closing) {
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
    if (n > 0) send_packets(remote_, packet.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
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

void ConnCore::arm_timer() {
  ngtcp2_tstamp at = UINT64_MAX;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    at = close_deadline_;
  } else if (conn_ && phase_ != Phase::Closed) {
    at = ngtcp2_conn_get_expiry(conn_);
    if (close_after_send_) at = std::min(at, close_after_send_->deadline);
  }
  // Already due (typically: more to send than one burst): carry on after the
  // handlers that are ready, without a round trip through the timer.
  if (at <= now_ts()) {
    if (!expiry_posted_) {
      expiry_posted_ = true;
      asio::post(ex_, [w = weak_from_this()] {
        if (auto self = w.lock()) {
          self->expiry_posted_ = false;
          self->on_timer();
        }
      });
    }
    return;
  }
  // A wake-up that comes too early only costs a spurious on_timer(); moving
  // it later on every flush would cost a timerfd update each time.
  if (at == armed_ || (at > armed_ && armed_ != UINT64_MAX)) return;
  armed_ = at;
  if (at == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(at)));
  timer_.async_wait([w = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto self = w.lock()) {
      self->armed_ = UINT64_MAX;
      self->on_timer();
    }
  });
}

void ConnCore::on_timer() {
  if (!conn_ || phase_ == Phase::Closed) return;
  const ngtcp2_tstamp now = now_ts();
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (now >= close_deadline_) {
      finish_removal();
    } else {
      arm_timer();
    }
    return;
  }
  in_ngtcp2_ = true;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  in_ngtcp2_ = false;
  apply_deferred();
  if (rv != 0) {
    handle_liberr(rv);
    return;
  }
  flush();
  close_if_sent();
}

QuicConnectionStats ConnCore::stats() const {
  QuicConnectionStats st;
  st.packets_sent = packets_sent_;
  st.packets_received = packets_received_;
  st.stream_packets_lost = stream_packets_lost_;
  if (!conn_) return st;
  ngtcp2_conn_info cs;
  ngtcp2_conn_get_conn_info(conn_, &cs);
  st.smoothed_rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
  st.latest_rtt = std::chrono::nanoseconds(cs.latest_rtt);
  st.min_rtt = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
  st.cwnd = cs.cwnd;
  st.datagram_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  st.bytes_in_flight = cs.bytes_in_flight;
  for (const auto& [id, s] : streams_) {
    if (s->has_send) st.stream_packets_lost += ngtcp2_conn_get_stream_loss_count(conn_, id);
  }
  return st;
}

}  // namespace zelk::net::detail
