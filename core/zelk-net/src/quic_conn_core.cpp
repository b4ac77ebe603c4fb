// ConnCore's setup, its timer and its statistics. The rest of the connection
// sits beside this file: ngtcp2's events (quic_conn_core_events.cpp), stream
// bookkeeping (_streams), packets in and out (_packets) and closing (_close).

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic_core.hpp"
#include "zelk/base/log.hpp"
#include "zelk/net/net_error.hpp"

namespace zelk::net::detail {
namespace {

constexpr std::string_view kLog = "zelk_net::quic";

// Returns n bytes from GnuTLS's random generator; used for the connection IDs made before ngtcp2
// exists, which then offers its own through get_new_connection_id.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, v.data(), n);
  return v;
}

}  // namespace

// Static trampolines from ngtcp2's C callbacks into the connection.
struct ConnCore::Callbacks {
  // user_data is the `this` passed as the last argument of ngtcp2_conn_client_new or
  // ngtcp2_conn_server_new, so every trampoline reaches the ConnCore that owns the ngtcp2_conn.
  static ConnCore& self(void* user_data) { return *static_cast<ConnCore*>(user_data); }

  // Each handler returns 0, which ngtcp2 takes as success, so these handlers only record state and
  // never fail the connection themselves.
  static int handshake_completed(ngtcp2_conn*, void* ud) {
    self(ud).on_handshake_completed();
    return 0;
  }
  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* ud, void*) {
    // The offset argument is ignored; the FIN flag becomes a bool so the stream learns that the
    // peer finished sending.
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
    // has_code is true only when ngtcp2 reports an application error code, which on_stream_close
    // uses to tell a peer's stop request from a normal end.
    self(ud).on_stream_close(id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0, code);
    return 0;
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
    self(ud).on_stream_reset(id, code);
    return 0;
  }
  // Registered for both bidirectional and unidirectional limits: a raised stream limit only wakes
  // state waiters, so openers blocked on the limit try again.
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
  // The endpoint stamps the random bytes before datalen is set and before on_new_cid routes them,
  // so the routed key matches the stamped ID. A failing random source returns
  // NGTCP2_ERR_CALLBACK_FAILURE.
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
  // on_retired_cid drops the ID from cids_ and the endpoint's routing, the counterpart of
  // on_new_cid.
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    self(ud).on_retired_cid(*cid);
    return 0;
  }

  // A client gets the Initial and Retry callbacks, a server only the one for a client's Initial;
  // both sides share the ngtcp2_crypto handlers and route the stream, ID and random events to this
  // connection.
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

// Only members are set here; conn_ stays null until init_client or init_server succeeds. The timer
// and the wake-up share the endpoint's executor, so their handlers run where the rest of the
// connection runs.
ConnCore::ConnCore(EndpointCore& ep, bool inbound, const TransportProfile& profile)
    : ep_(&ep),
      ex_(ep.executor()),
      inbound_(inbound),
      profile_(profile),
      timer_(ep.executor()),
      state_wake_(ep.executor()),
      pool_(ep.block_pool()) {}

// conn_ is null when creation failed or detach() already deleted it, so it is freed at most once.
ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
}

// On failure the half-built core is dropped; its destructor frees an ngtcp2_conn that was created
// before the TLS session failed.
zelk::Result<std::shared_ptr<ConnCore>> ConnCore::dial(EndpointCore& ep, const SockAddr& remote,
                                                       std::string_view server_name, const QuicClientConfig& cfg) {
  auto c = std::make_shared<ConnCore>(ep, false, cfg.transport);
  std::string error;
  if (!c->init_client(remote, server_name, cfg, error)) return zelk::fail(NetError::connect(error));
  return c;
}

// Failures return nullptr; the reason is only logged at debug level in init_server.
std::shared_ptr<ConnCore> ConnCore::answer(EndpointCore& ep, const ngtcp2_pkt_hd& hd, const SockAddr& remote,
                                           const QuicServerConfig& cfg, const ngtcp2_cid* retried_odcid) {
  auto c = std::make_shared<ConnCore>(ep, true, cfg.transport);
  if (!c->init_server(hd, remote, cfg, retried_odcid)) return nullptr;
  return c;
}

// remote_ must be set first, because the probe sizes come from the interface that reaches the
// peer; probes_ must not be empty, or max_element would be dereferenced at end.
void ConnCore::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  probes_ = pmtu_probes(interface_max_udp_payload(remote_.to_endpoint()));
  // Milliseconds to ngtcp2 nanoseconds: an idle_timeout of 30000 gives 30000 * 1000000 = 3e10.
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
  // The same receive window applies to both bidirectional sides and to unidirectional streams; the
  // stream counts limit what the peer may open.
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

// The path points into local_ and the given address; the const_cast is only there because
// ngtcp2_addr takes a non-const sockaddr pointer.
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
  // The client picks both IDs itself; the random destination ID is later replaced by the one the
  // server chooses.
  auto d = random_bytes(kCidLen);
  auto s = random_bytes(kCidLen);
  ngtcp2_cid_init(&dcid, d.data(), d.size());
  ngtcp2_cid_init(&scid, s.data(), s.size());
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  const ngtcp2_callbacks cb = Callbacks::make(true);
  const ngtcp2_path path = path_to(remote_);
  // On failure conn_ is reset so neither the destructor nor detach() touches it.
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    error = std::string("cannot create connection: ") + ngtcp2_strerror(rv);
    return false;
  }
  // The link is pointed at conn_ before the session is built, because make_client_session is given
  // tls_link_.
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

// The native handle is what the ngtcp2_crypto callbacks use to reach the session. A keep_alive of
// zero or less leaves ngtcp2's keep-alive off. The own source ID becomes the first entry of cids_.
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
  // Unlike the client's IDs, the server's first ID is stamped by the endpoint before ngtcp2 sees
  // it.
  ep_->stamp_cid(s.data(), s.size());
  ngtcp2_cid_init(&scid, s.data(), s.size());
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  // Without a Retry, the original destination ID is the one in this Initial's header.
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
  // The client's source ID becomes our destination ID, and the version is the one the client's
  // packet carries.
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

void ConnCore::arm_timer() {
  // UINT64_MAX means no deadline: no ngtcp2_conn, or the connection is already closed.
  ngtcp2_tstamp at = UINT64_MAX;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    at = close_deadline_;
  } else if (conn_ && phase_ != Phase::Closed) {
    at = ngtcp2_conn_get_expiry(conn_);
    // A pending close_app() must fire by its deadline even when ngtcp2 wants nothing sooner.
    if (close_after_send_) at = std::min(at, close_after_send_->deadline);
  }
  // Already due (typically: more to send than one burst): carry on after the
  // handlers that are ready, without a round trip through the timer.
  if (at <= now_ts()) {
    // expiry_posted_ keeps at most one posted run queued; the weak pointer lets a connection
    // destroyed meanwhile skip it.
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
  // ngtcp2 timestamps are nanoseconds, so they must come from the steady clock that now_ts() reads
  // for this conversion to hold.
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(at)));
  timer_.async_wait([w = weak_from_this()](const std::error_code& ec) {
    // asio reports an error when the wait is cancelled, including when a later expires_at replaces
    // it.
    if (ec) return;
    if (auto self = w.lock()) {
      // Cleared before on_timer() so that its own arm_timer() may set any new deadline.
      self->armed_ = UINT64_MAX;
      self->on_timer();
    }
  });
}

// While closing or draining, ngtcp2 is not called; the timer only waits out close_deadline_ and
// then removes the connection.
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
  // in_ngtcp2_ marks calls made from inside ngtcp2, whose effects apply_deferred() then carries
  // out.
  in_ngtcp2_ = true;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  in_ngtcp2_ = false;
  apply_deferred();
  if (rv != 0) {
    handle_liberr(rv);
    return;
  }
  flush();
  // After a flush, a pending close_app() may go ahead once nothing is unsent or its deadline has
  // passed.
  close_if_sent();
}

QuicConnectionStats ConnCore::stats() const {
  QuicConnectionStats st;
  st.packets_sent = packets_sent_;
  st.packets_received = packets_received_;
  st.stream_packets_lost = stream_packets_lost_;
  // The counters stay readable after detach(); RTT, window and size need a live conn_.
  if (!conn_) return st;
  ngtcp2_conn_info cs;
  ngtcp2_conn_get_conn_info(conn_, &cs);
  st.smoothed_rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
  st.latest_rtt = std::chrono::nanoseconds(cs.latest_rtt);
  // ngtcp2 keeps min_rtt at UINT64_MAX until it has an RTT sample; that is reported as 0.
  st.min_rtt = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
  st.cwnd = cs.cwnd;
  st.datagram_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  st.bytes_in_flight = cs.bytes_in_flight;
  // stream_packets_lost_ already holds the losses of closed streams, added in on_stream_close;
  // streams still open with a send side add theirs here.
  for (const auto& [id, s] : streams_) {
    if (s->has_send) st.stream_packets_lost += ngtcp2_conn_get_stream_loss_count(conn_, id);
  }
  return st;
}

}  // namespace zelk::net::detail
