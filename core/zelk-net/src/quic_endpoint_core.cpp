/*
 * EndpointCore shares one UDP socket among many QUIC connections: it reads datagrams in bounded
 * batches, splits coalesced receives into segments, and routes each one by destination connection
 * ID to its ConnCore through a one-entry cache backed by a map. A client's Initial that matches no
 * connection is gated, then becomes a new connection that is routed and queued for accept.
 * Connections that receive data during a batch sit on a dirty list and are flushed once when the
 * batch ends. Outgoing data goes through send(), which drops segmentation offload for good once it
 * is refused and, when the socket is full, queues the rest per connection until a write-readiness
 * wait flushes the blocked ones. close() ends and detaches every connection, clears all tables,
 * closes the socket and wakes accept waiters.
 */
#include <poll.h>

#include <cerrno>
#include <cstring>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "quic_core.hpp"
#include "zelk/base/log.hpp"
#include "zelk/net/net_error.hpp"

namespace zelk::net::detail {
namespace {

constexpr std::string_view kLog = "zelk_net::quic";
// Inbound attempts nobody has taken yet, and connections overall, beyond
// which new Initial packets are ignored.
constexpr std::size_t kMaxPendingAccepts = 64;
// read_some makes at most this many receive calls before it posts itself back to the executor, so
// one busy socket cannot hold the executor indefinitely.
constexpr int kReadsPerTurn = 8;
// Requested for both SO_RCVBUF and SO_SNDBUF, i.e. 8 MiB each.
constexpr int kSocketBuffer = 8 * 1024 * 1024;
// How long a closing endpoint waits in all for room in its socket for the
// connections' last packets (their CONNECTION_CLOSE above all).
constexpr std::chrono::milliseconds kLastSendWait{100};

// Errors taken to mean that this send cannot be segmented by the kernel or device; send and
// retry_pending then clear gso_ for the rest of the endpoint's life and resend one datagram at a
// time.
bool gso_refused(int err) {
  return err == EIO || err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

}  // namespace

// Builds a fixed-size map key from a connection ID; an ID longer than NGTCP2_MAX_CIDLEN yields
// nullopt, so route, unroute, remove and lookups skip it without error.
std::optional<EndpointCore::CidKey> EndpointCore::key_of(const std::uint8_t* data, std::size_t len) {
  if (len > NGTCP2_MAX_CIDLEN) return std::nullopt;
  CidKey k;
  // An empty ID comes with a null pointer from ngtcp2.
  if (len > 0) std::memcpy(k.bytes.data(), data, len);
  k.len = static_cast<std::uint8_t>(len);
  return k;
}

// Errors from local_endpoint and non_blocking only land in ec and are not reported; rx_ takes one
// receive call of up to 64 KiB, possibly several coalesced segments.
EndpointCore::EndpointCore(asio::ip::udp::socket socket, QuicServerConfig server, QuicClientConfig client)
    : ex_(socket.get_executor()),
      socket_(std::move(socket)),
      server_(std::move(server)),
      client_(std::move(client)),
      accept_wake_(ex_),
      rx_(65536),
      tx_(kMaxGsoBytes + 2048) {
  std::error_code ec;
  local_ep_ = socket_.local_endpoint(ec);
  local_ = SockAddr::from(local_ep_);
  // The socket family decides how to_socket_family maps peer addresses.
  v6_ = local_ep_.address().is_v6();
  socket_.non_blocking(true, ec);
  const int fd = socket_.native_handle();
  // Bigger kernel buffers absorb bursts instead of dropping them (the kernel
  // caps the values at its configured maximum).
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  gro_ = enable_gro(fd);
  send_unfragmented(fd);
}

// Safe to reach after an explicit close(), since close() returns at once when closed_ is set.
EndpointCore::~EndpointCore() { close(); }

// Kept out of the constructor because wait_readable captures shared_from_this(), which needs the
// object already owned by a shared_ptr.
void EndpointCore::start() { wait_readable(); }

QuicEndpointStats EndpointCore::stats() const {
  QuicEndpointStats st;
  st.connections = conns_.size();
  st.datagrams_received = datagrams_received_;
  st.non_quic_dropped = non_quic_dropped_;
  st.gso = gso_;
  st.gro = gro_;
  return st;
}

// closed_ is set first so route() adds nothing while connections react, and the deadline is set
// before endpoint_closing so their final sends share the kLastSendWait budget; connections are
// copied out so the loops do not walk conns_ while it may change.
void EndpointCore::close() {
  if (closed_) return;
  closed_ = true;
  last_send_deadline_ = std::chrono::steady_clock::now() + kLastSendWait;
  last_conn_ = nullptr;
  std::vector<std::shared_ptr<ConnCore>> all;
  all.reserve(conns_.size());
  for (auto& [p, c] : conns_) all.push_back(c);
  // All connections get their closing call, which can still write through the open socket, before
  // any is detached and before the socket is closed.
  for (auto& c : all) c->endpoint_closing();
  for (auto& c : all) c->detach();
  conns_.clear();
  by_cid_.clear();
  accept_queue_.clear();
  dirty_.clear();
  blocked_.clear();
  std::error_code ec;
  socket_.close(ec);
  accept_wake_.notify();
}

SockAddr EndpointCore::to_socket_family(const asio::ip::udp::endpoint& ep, bool& ok) const {
  ok = true;
  const auto addr = ep.address();
  if (v6_ && addr.is_v4()) {
    return SockAddr::from({asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4()), ep.port()});
  }
  if (!v6_ && addr.is_v6()) {
    if (addr.to_v6().is_v4_mapped()) {
      return SockAddr::from({asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()), ep.port()});
    }
    ok = false;
  }
  return SockAddr::from(ep);
}

zelk::Result<std::shared_ptr<ConnCore>> EndpointCore::dial(const asio::ip::udp::endpoint& remote,
                                                           std::string_view server_name, const QuicClientConfig& cfg) {
  if (closed_) return zelk::fail(NetError::connect("endpoint closed"));
  if (!valid_server_name(server_name)) {
    return zelk::fail(NetError::connect(fmt::format("invalid server name {:?}", server_name)));
  }
  if (remote.port() == 0 || remote.address().is_unspecified()) {
    return zelk::fail(NetError::connect(fmt::format("invalid remote address {}", remote.address().to_string())));
  }
  bool ok = true;
  const SockAddr to = to_socket_family(remote, ok);
  if (!ok) {
    return zelk::fail(NetError::connect(
        fmt::format("cannot reach {} from an endpoint bound to {}", remote.address().to_string(),
                    local_ep_.address().to_string())));
  }
  if (conns_.size() >= cfg.transport.max_connections) return zelk::fail(NetError::connect("too many connections"));
  auto c = ConnCore::dial(*this, to, server_name, cfg);
  if (!c) return c;
  auto conn = *c;
  // The connection is registered and all its IDs routed before the first flush, so the server's
  // reply already finds it.
  conns_[conn.get()] = conn;
  for (const auto& cid : conn->cids_) route(cid, conn);
  conn->flush();
  return conn;
}

std::shared_ptr<ConnCore> EndpointCore::pop_accepted() {
  if (accept_queue_.empty()) return nullptr;
  auto c = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return c;
}

// The first byte must have bit 0x40 clear so that a receiving endpoint, finding no connection for
// it, counts it as non-QUIC rather than taking it for an Initial; hop_limit must be 1 to 255.
zelk::Result<void> EndpointCore::send_punch(const asio::ip::udp::endpoint& target,
                                            std::span<const std::uint8_t> bytes, int hop_limit) {
  if (closed_) return zelk::fail(NetError::io("endpoint closed"));
  if (bytes.empty() || (bytes[0] & 0x40) != 0) {
    return zelk::fail(NetError::io("a punch datagram needs bit 0x40 of its first byte clear"));
  }
  if (hop_limit < 1 || hop_limit > 255) return zelk::fail(NetError::io(fmt::format("invalid hop limit {}", hop_limit)));
  bool ok = true;
  const SockAddr to = to_socket_family(target, ok);
  if (!ok) return zelk::fail(NetError::io(fmt::format("cannot reach {}", target.address().to_string())));
  if (drop_all_) return {};
  if (int err = send_with_hop_limit(socket_.native_handle(), to, bytes, hop_limit); err != 0) {
    return zelk::fail(NetError::io(std::error_code(err, std::system_category())));
  }
  return {};
}

// Every change to by_cid_ drops the one-entry cache so on_datagram never reuses an entry that is
// gone.
void EndpointCore::route(const std::vector<std::uint8_t>& cid, const std::shared_ptr<ConnCore>& conn) {
  last_conn_ = nullptr;
  if (closed_) return;
  if (auto k = key_of(cid.data(), cid.size())) by_cid_[*k] = conn;
}

void EndpointCore::unroute(const std::vector<std::uint8_t>& cid) {
  last_conn_ = nullptr;
  if (auto k = key_of(cid.data(), cid.size())) by_cid_.erase(*k);
}

void EndpointCore::remove(ConnCore& conn) {
  last_conn_ = nullptr;
  // Holds the connection alive while it is erased from conns_ and detached.
  auto keep = conn.shared_from_this();
  for (const auto& cid : conn.cids_) {
    const auto k = key_of(cid.data(), cid.size());
    if (!k) continue;
    auto it = by_cid_.find(*k);
    // Only entries still pointing at this connection are erased; an ID routed since to another
    // connection keeps its route.
    if (it != by_cid_.end() && it->second.get() == &conn) by_cid_.erase(it);
  }
  // A failed attempt stays queued so that accept() can report it.
  conns_.erase(&conn);
  conn.detach();
}

// Returns true when the datagrams are done with (sent or lost) and false when bytes were queued;
// anything queued already forces new data behind it, keeping order. Example: len 4800, segment
// 1200, EAGAIN after r.sent 2400 queues the last 2400 bytes and registers the connection in
// blocked_.
bool EndpointCore::send(ConnCore& conn, const SockAddr& to, const std::uint8_t* data, std::size_t len,
                        std::size_t segment) {
  if (drop_all_ || !socket_.is_open()) return true;
  if (!conn.pending_.empty()) {
    conn.pending_.push_back({to, std::vector<std::uint8_t>(data, data + len), segment});
    return false;
  }
  const int fd = socket_.native_handle();
  SendResult r = send_datagrams(fd, to, data, len, segment, gso_ && segment < len);
  if (r.err != 0 && gso_ && segment < len && gso_refused(r.err)) {
    gso_ = false;
    log::warn(kLog, "udp segmentation offload refused; sending datagrams one by one",
              {log::kv("error", std::error_code(r.err, std::system_category()).message())});
    r = send_datagrams(fd, to, data, len, segment, false);
  }
  if (r.err == EAGAIN || r.err == EWOULDBLOCK) {
    conn.pending_.push_back({to, std::vector<std::uint8_t>(data + r.sent, data + len), segment});
    blocked_.push_back(conn.weak_from_this());
    wait_writable();
    return false;
  }
  // Any other failure loses the datagrams, which QUIC recovers from.
  return true;
}

// Blocks the thread in poll, but only until last_send_deadline_, which all calls after close()
// share: if one call waits 60 ms, later ones get at most 40 ms. Offload is not used here.
void EndpointCore::send_last(const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  if (drop_all_ || !socket_.is_open() || len == 0) return;
  const int fd = socket_.native_handle();
  std::size_t off = 0;
  while (off < len) {
    const SendResult r = send_datagrams(fd, to, data + off, len - off, segment, false);
    off += r.sent;
    if (r.err == 0) return;
    if (r.err != EAGAIN && r.err != EWOULDBLOCK) return;  // lost, as any datagram may be
    // Rounding up keeps a sub-millisecond remainder polling for 1 ms instead of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_send_deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd writable{fd, POLLOUT, 0};
    (void)::poll(&writable, 1, static_cast<int>(left.count()));
  }
}

// Sends queued batches in order; on EAGAIN the front batch loses its sent bytes and stays,
// returning false. Any other error drops that batch as lost. Returns true once the queue is empty.
bool EndpointCore::retry_pending(ConnCore& conn) {
  const int fd = socket_.native_handle();
  while (!conn.pending_.empty()) {
    auto& b = conn.pending_.front();
    const bool batch = gso_ && b.segment < b.data.size();
    SendResult r = send_datagrams(fd, b.to, b.data.data(), b.data.size(), b.segment, batch);
    if (r.err != 0 && batch && gso_refused(r.err)) {
      gso_ = false;
      r = send_datagrams(fd, b.to, b.data.data(), b.data.size(), b.segment, false);
    }
    if (r.err == EAGAIN || r.err == EWOULDBLOCK) {
      b.data.erase(b.data.begin(), b.data.begin() + static_cast<std::ptrdiff_t>(r.sent));
      blocked_.push_back(conn.weak_from_this());
      wait_writable();
      return false;
    }
    conn.pending_.pop_front();
  }
  return true;
}

// Only one write wait is outstanding; blocked_ is moved out before flushing so connections that
// block again register for the next wait, and weak pointers skip connections gone meanwhile.
void EndpointCore::wait_writable() {
  if (waiting_writable_ || closed_) return;
  waiting_writable_ = true;
  socket_.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](const std::error_code& ec) {
    self->waiting_writable_ = false;
    if (ec || self->closed_) return;
    auto blocked = std::move(self->blocked_);
    self->blocked_.clear();
    for (auto& w : blocked) {
      if (auto c = w.lock()) c->flush();
    }
  });
}

void EndpointCore::wait_readable() {
  if (closed_) return;
  socket_.async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
    if (ec || self->closed_) return;
    self->read_some();
  });
}

void EndpointCore::read_some() {
  const int fd = socket_.native_handle();
  for (int i = 0; i < kReadsPerTurn; ++i) {
    if (closed_) return;
    RecvResult r = recv_datagrams(fd, rx_.data(), rx_.size());
    if (r.err == EAGAIN || r.err == EWOULDBLOCK) {
      flush_dirty();
      wait_readable();
      return;
    }
    // These errors concern an unreachable peer, not the socket, so reading goes on with the next
    // receive.
    if (r.err == ECONNREFUSED || r.err == EHOSTUNREACH || r.err == ENETUNREACH) continue;
    if (r.err != 0) {
      log::debug(kLog, "udp receive failed",
                 {log::kv("error", std::error_code(r.err, std::system_category()).message())});
      flush_dirty();
      wait_readable();
      return;
    }
    if (drop_all_) continue;
    // Segment 0 means a single datagram; e.g. len 3000 with segment 1200 is handled as 1200, 1200
    // and 600 bytes.
    const std::size_t seg = r.segment > 0 ? r.segment : r.len;
    if (seg == 0) {
      // An empty datagram is still passed on so that it is counted and dropped.
      on_datagram(rx_.data(), 0, r.from);
      continue;
    }
    for (std::size_t off = 0; off < r.len; off += seg) {
      on_datagram(rx_.data() + off, std::min(seg, r.len - off), r.from);
    }
  }
  // Reached after kReadsPerTurn receives with no EAGAIN.
  flush_dirty();
  // Still more to read: let other work run first, then carry on. (The socket
  // is edge-triggered, so waiting for readiness now could wait forever.)
  asio::post(ex_, [self = shared_from_this()] {
    if (!self->closed_) self->read_some();
  });
}

void EndpointCore::on_datagram(const std::uint8_t* data, std::size_t len, const SockAddr& from) {
  ++datagrams_received_;
  // A peer may grease the QUIC bit, so packets of a known connection may
  // arrive with bit 0x40 clear: route by connection ID first, and only then
  // take a clear bit for a punch datagram.
  ngtcp2_version_cid vc;
  // kCidLen is the destination ID length assumed for short headers.
  const bool decoded = len > 0 && ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) == 0;
  ConnCore* known = nullptr;
  if (decoded) {
    // Bulk traffic is a run of datagrams for one connection: check the last one first.
    if (last_conn_ && vc.dcidlen == last_cid_.len && std::memcmp(vc.dcid, last_cid_.bytes.data(), vc.dcidlen) == 0) {
      known = last_conn_;
    } else if (const auto k = key_of(vc.dcid, vc.dcidlen)) {
      if (auto it = by_cid_.find(*k); it != by_cid_.end()) {
        known = it->second.get();
        last_cid_ = *k;
        last_conn_ = known;
      }
    }
  }
  if (known) {
    // The common case, without reference count traffic per datagram: the
    // dirty list holds the connection (taken once per batch), which keeps it
    // alive even if this datagram ends it.
    if (!known->dirty_) {
      known->dirty_ = true;
      dirty_.push_back(known->shared_from_this());
    }
    known->on_datagram(from, data, len);
    return;
  }
  // Unknown traffic that is empty or has bit 0x40 clear, punch datagrams included, is counted and
  // dropped with no answer.
  if (len == 0 || (data[0] & 0x40) == 0) {
    ++non_quic_dropped_;
    return;
  }
  // Only a client's Initial packet may open a connection.
  if (!decoded || !server_ || (data[0] & 0x80) == 0) return;
  if (accept_queue_.size() >= kMaxPendingAccepts) {
    // When the queue is full, closed attempts are dropped from it first; open ones stay until
    // accepted.
    std::erase_if(accept_queue_, [](const auto& c) { return c->phase() == ConnCore::Phase::Closed; });
  }
  if (accept_queue_.size() >= kMaxPendingAccepts || conns_.size() >= server_->transport.max_connections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  std::optional<ngtcp2_cid> retried_odcid;
  if (!pass_gate(hd, from, retried_odcid)) return;
  // retried_odcid is set only when the Initial carried a valid retry token.
  auto conn = ConnCore::answer(*this, hd, from, *server_, retried_odcid ? &*retried_odcid : nullptr);
  if (!conn) return;
  note_handshake(conn);
  conns_[conn.get()] = conn;
  for (const auto& cid : conn->cids_) route(cid, conn);
  accept_queue_.push_back(conn);
  accept_wake_.notify();
  // The opening Initial is fed to the new connection, which is then marked dirty so its answer
  // goes out when the batch is flushed.
  conn->on_datagram(from, data, len);
  if (!conn->dirty_) {
    conn->dirty_ = true;
    dirty_.push_back(std::move(conn));
  }
}

// The list is moved out and each flag reset before flush, so a connection touched during a flush
// lands on a fresh list.
void EndpointCore::flush_dirty() {
  auto dirty = std::move(dirty_);
  dirty_.clear();
  for (auto& c : dirty) {
    c->dirty_ = false;
    c->flush();
  }
}

}  // namespace zelk::net::detail
