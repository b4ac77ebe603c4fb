#pragma once
// The machinery under the QUIC handles: EndpointCore owns the UDP socket and
// routes datagrams to connections by connection ID; ConnCore wraps one ngtcp2
// connection with its TLS session, its timer and its streams; Stream holds the
// bytes of one stream in each direction. QuicEndpoint, QuicConnection and the
// stream halves are thin owners of these.
//
// THREADING: everything here runs on the endpoint's executor. ngtcp2 callbacks
// only record state and wake waiters (a wake is a cancelled timer wait, whose
// coroutine resumes later); packets are read and written outside callbacks, and
// what a callback cannot do there (granting stream credit) waits until the
// ngtcp2 call returns.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>

#include "delay_window.hpp"
#include "path_mtu.hpp"
#include "quic_udp.hpp"
#include "tls_session.hpp"
#include "zelk/base/error.hpp"
#include "zelk/net/quic_connection.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/net/quic_endpoint_group.hpp"
#include "zelk/net/stream.hpp"
#include "zelk/net/tls.hpp"

namespace zelk::net::detail {

inline constexpr std::size_t kCidLen = 16;

ngtcp2_tstamp now_ts();

// Wakes coroutines waiting for "something changed"; they re-check their own
// condition. Owners must outlive the waits (waiting coroutines hold them).
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& ex);
  void notify();
  // false when the waiting operation itself was cancelled.
  asio::awaitable<bool> wait();

 private:
  asio::steady_timer timer_;
  std::size_t waiters_ = 0;
};

// Received bytes waiting to be read, kept in fixed-size blocks that are
// recycled through a pool shared by a connection's streams: no reallocation,
// no moving of unread bytes, no fresh pages per stream.
class BlockPool {
 public:
  static constexpr std::size_t kBlock = 32 * 1024;
  static constexpr std::size_t kKeep = 128;  // idle blocks kept for reuse (4 MiB)
  std::unique_ptr<std::uint8_t[]> get();
  void put(std::unique_ptr<std::uint8_t[]> block);

 private:
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

class ByteQueue {
 public:
  explicit ByteQueue(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {}
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { clear(); }

  void append(const std::uint8_t* data, std::size_t len);
  // Moves up to out.size() bytes into out; returns how many.
  std::size_t read(std::span<std::uint8_t> out);
  std::size_t size() const { return size_; }
  void clear();

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::shared_ptr<BlockPool> pool_;
  std::deque<Block> blocks_;
  std::size_t size_ = 0;
};

StreamError cancelled_stream_error();
StreamError closed_stream_error(const CloseInfo& info);

struct Stream {
  Stream(std::int64_t id, bool local, const asio::any_io_executor& ex, std::shared_ptr<BlockPool> pool);

  const std::int64_t id;
  const bool local;
  const bool bidi;
  const bool has_recv;
  const bool has_send;
  Wakeup wake;

  // Receiving half.
  ByteQueue received;
  bool fin_received = false;  // the FIN arrived and every byte before it is in `received`
  std::optional<std::uint64_t> reset_code;
  bool recv_done = false;  // the application is finished with this half

  // Sending half: written bytes stay in `chunks` until acknowledged.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t chunks_offset = 0;  // stream offset of chunks.front()[0]
  std::size_t send_idx = 0;         // next byte to hand to ngtcp2: chunks[send_idx][send_pos]
  std::size_t send_pos = 0;
  std::uint64_t queued = 0;  // written by the application
  std::uint64_t handed = 0;  // handed to ngtcp2
  std::uint64_t acked = 0;   // acknowledged by the peer, without gaps
  bool fin_requested = false;
  bool fin_sent = false;
  bool reset_sent = false;
  bool send_shut = false;                  // ngtcp2 takes no more data (stopped by the peer, or gone)
  bool peer_stopped = false;               // the peer sent STOP_SENDING
  std::optional<std::uint64_t> stop_code;  // its code, once ngtcp2 tells it
  // A writer waits until no more than this is unsent (queued - handed).
  std::optional<std::uint64_t> unsent_limit;
  std::uint64_t drain_rate = 0;  // bytes per second while such writers waited
  // Set once a bulk writer uses the stream: acknowledgements steer it, and a
  // bulk writer waits until no more than it is in flight (handed - acked).
  std::optional<DelayWindow> bulk_window;
  bool bulk_waiting = false;

  // Scheduling and lifetime.
  bool in_ready = false;
  bool flow_blocked = false;
  bool waits_for_room = false;
  bool held_waiting = false;  // someone waits for held_by_peer(); a writer's parking wakes it
  bool ngtcp2_closed = false;
  bool awaiting_accept = false;
  bool retired = false;

  std::size_t readable() const { return received.size(); }
  std::uint64_t unacked() const { return queued - acked; }
  bool has_unsent() const {
    return !send_shut && !reset_sent && (handed < queued || (fin_requested && !fin_sent));
  }
};

class EndpointCore;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  enum class Phase { Handshaking, Established, Closing, Draining, Closed };

  // Dials; the connection's first packets are written before this returns.
  static zelk::Result<std::shared_ptr<ConnCore>> dial(EndpointCore& ep, const SockAddr& remote,
                                                      std::string_view server_name, const QuicClientConfig& cfg);
  // Answers an Initial packet from an unknown connection; nullptr when refused.
  // `retried_odcid`: the client's first destination ID when this Initial
  // echoes a valid Retry token.
  static std::shared_ptr<ConnCore> answer(EndpointCore& ep, const ngtcp2_pkt_hd& hd, const SockAddr& remote,
                                          const QuicServerConfig& cfg, const ngtcp2_cid* retried_odcid = nullptr);

  ConnCore(EndpointCore& ep, bool inbound, const TransportProfile& profile);
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;
  ~ConnCore();

  // Called by the endpoint.
  void on_datagram(const SockAddr& from, const std::uint8_t* data, std::size_t len);
  void flush();
  void endpoint_closing();
  void detach();  // the endpoint forgot this connection: free the ngtcp2 state

  // Called through the handles.
  Phase phase() const { return phase_; }
  bool inbound() const { return inbound_; }
  const std::optional<CloseInfo>& close_info() const { return close_info_; }
  std::optional<Sha256> peer_cert() const { return tls_link_.peer_cert; }
  asio::ip::udp::endpoint remote() const { return remote_.to_endpoint(); }
  QuicConnectionStats stats() const;
  Wakeup& state_wake() { return state_wake_; }
  const asio::any_io_executor& executor() const { return ex_; }

  void close_app(std::uint64_t code, std::string_view reason);
  // Opens a stream now, or returns nullptr while the peer's limit is reached.
  StreamResult<std::shared_ptr<Stream>> try_open(bool bidi);
  std::shared_ptr<Stream> pop_incoming(bool bidi);

  // Stream operations on behalf of the handles.
  void consumed(Stream& s, std::size_t n);
  void recv_finished(Stream& s);
  void stop(Stream& s, std::uint64_t code);
  bool has_room(const Stream& s) const;
  void wait_for_room(Stream& s);
  // A writer waits for room that only the peer can make: its flow-control
  // window keeps back the bytes not sent yet, and every byte that left is
  // acknowledged.
  bool held_by_peer(const Stream& s) const;
  // Written bytes not yet handed to ngtcp2, per stream, before writes wait:
  // bytes that wait longer than this leave the cache before they are sent.
  static constexpr std::uint64_t kWriteAhead = 1024 * 1024;
  bool handshake_done() const { return handshake_done_; }
  void queue(Stream& s, std::vector<std::uint8_t> data);
  void finish(Stream& s);
  void reset(Stream& s, std::uint64_t code);
  void release_send(Stream& s);
  void release_recv(Stream& s);

  // Liveness (quic_conn_core_liveness.cpp): datagrams ngtcp2 accepted for
  // this connection. It also accepts, and drops unread, packets it cannot
  // decrypt, so someone who sees the connection's IDs on the path could keep
  // a vanished peer looking alive; nobody else can.
  std::uint64_t packets_heard() const { return packets_heard_; }
  ngtcp2_tstamp last_heard() const { return last_heard_; }
  // While a probe is registered the keep-alive runs at no more than
  // `every`, and with `wake_on_packet` each packet heard wakes state_wake().
  void add_probe(ngtcp2_duration every, bool wake_on_packet);
  void remove_probe(ngtcp2_duration every, bool wake_on_packet);
  // Sends a PING now (unless packets wait for the socket or pacing holds
  // them back; the registered keep-alive then sends one soon).
  void probe_now();

 private:
  friend class EndpointCore;
  struct Callbacks;

  bool init_client(const SockAddr& remote, std::string_view server_name, const QuicClientConfig& cfg,
                   std::string& error);
  bool init_server(const ngtcp2_pkt_hd& hd, const SockAddr& remote, const QuicServerConfig& cfg,
                   const ngtcp2_cid* retried_odcid);
  // Needs remote_ set: the datagram sizes to probe depend on the path.
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p);
  // Hands the new connection its TLS session, keep-alive and first own ID.
  void attach_session(TlsSession session, std::vector<std::uint8_t> own_cid);
  ngtcp2_path path_to(const SockAddr& remote);

  // ngtcp2 events.
  void on_handshake_completed();
  void on_stream_open(std::int64_t id);
  void on_stream_data(std::int64_t id, bool fin, const std::uint8_t* data, std::size_t len);
  void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  void on_stream_close(std::int64_t id, bool has_code, std::uint64_t code);
  void on_stream_reset(std::int64_t id, std::uint64_t code);
  void on_extend_max_stream_data(std::int64_t id);
  void on_new_cid(const ngtcp2_cid& cid);
  void on_retired_cid(const ngtcp2_cid& cid);

  std::shared_ptr<Stream> find(std::int64_t id);
  Stream* find_raw(std::int64_t id);  // for paths that neither keep nor erase it
  std::shared_ptr<Stream> peer_stream(std::int64_t id);  // creates it (and skipped lower IDs) on first sight
  std::shared_ptr<Stream> add_stream(std::int64_t id, bool local);
  void make_ready(Stream& s);
  void maybe_retire(Stream& s);
  void apply_deferred();
  void schedule_flush();

  bool has_unsent_data() const;
  void close_if_sent();
  void handle_liberr(int rv);
  void fail_local(const ngtcp2_ccerr& ccerr, CloseInfo info);
  void enter_closed(CloseInfo info, Phase phase);
  void finish_removal();
  void send_close_packet();
  void arm_timer();
  void on_timer();
  void send_packets(const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment);
  void wake_all();
  void wake_room_waiters();
  void heard(ngtcp2_tstamp at);
  void apply_keep_alive();

  EndpointCore* ep_;
  const asio::any_io_executor ex_;
  const bool inbound_;
  const TransportProfile profile_;
  ngtcp2_conn* conn_ = nullptr;
  TlsLink tls_link_;
  TlsSession session_;
  std::shared_ptr<const ClientTls> client_tls_;
  std::shared_ptr<const ServerTls> server_tls_;

  Phase phase_ = Phase::Handshaking;
  std::optional<CloseInfo> close_info_;
  std::vector<std::uint8_t> close_packet_;
  // An application close waiting for written data to leave.
  struct PendingClose {
    std::uint64_t code;
    std::string reason;
    ngtcp2_tstamp deadline;
  };
  static constexpr ngtcp2_tstamp kCloseSendBudget = 200 * NGTCP2_MILLISECONDS;
  std::optional<PendingClose> close_after_send_;
  SockAddr remote_;
  SockAddr local_;
  std::vector<std::uint16_t> probes_;  // datagram sizes to probe, in the order tried
  std::vector<std::vector<std::uint8_t>> cids_;  // every ID routed to this connection
  bool got_packet_ = false;

  asio::steady_timer timer_;
  ngtcp2_tstamp armed_ = UINT64_MAX;
  ngtcp2_tstamp close_deadline_ = 0;
  Wakeup state_wake_;

  std::shared_ptr<BlockPool> pool_;  // the endpoint's
  std::unordered_map<std::int64_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> ready_;
  std::deque<std::shared_ptr<Stream>> incoming_bidi_;
  std::deque<std::shared_ptr<Stream>> incoming_uni_;
  std::uint64_t next_peer_bidi_ = 0;  // index of the next peer stream not seen yet
  std::uint64_t next_peer_uni_ = 0;
  std::uint64_t unacked_total_ = 0;

  bool in_ngtcp2_ = false;
  bool flush_posted_ = false;
  bool expiry_posted_ = false;
  bool dirty_ = false;
  std::uint64_t credit_bidi_ = 0;  // stream credit to grant once outside ngtcp2
  std::uint64_t credit_uni_ = 0;
  std::uint64_t credit_bytes_ = 0;

  // Outgoing packets the socket could not take yet, oldest first.
  struct PendingBatch {
    SockAddr to;
    std::vector<std::uint8_t> data;
    std::size_t segment;
  };
  std::deque<PendingBatch> pending_;
  std::vector<std::weak_ptr<Stream>> room_waiters_;
  bool handshake_done_ = false;
  bool conn_flow_blocked_ = false;  // the peer's connection window stopped the last stream data

  std::uint64_t packets_sent_ = 0;
  std::uint64_t packets_received_ = 0;
  std::uint64_t stream_packets_lost_ = 0;

  std::uint64_t packets_heard_ = 0;
  ngtcp2_tstamp last_heard_ = 0;
  std::vector<ngtcp2_duration> probe_intervals_;  // one per waiting liveness operation
  std::size_t packet_waiters_ = 0;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::ip::udp::socket socket, QuicServerConfig server, QuicClientConfig client);
  EndpointCore(const EndpointCore&) = delete;
  EndpointCore& operator=(const EndpointCore&) = delete;
  ~EndpointCore();

  void start();
  void close();
  bool closed() const { return closed_; }
  const asio::any_io_executor& executor() const { return ex_; }
  asio::ip::udp::endpoint local_endpoint() const { return local_ep_; }
  const SockAddr& local_addr() const { return local_; }
  QuicEndpointStats stats() const;

  void set_server_config(QuicServerConfig c) { server_ = std::move(c); }
  const QuicClientConfig& client_config() const { return client_; }
  void set_drop_all(bool drop) { drop_all_ = drop; }

  // The inbound gate (quic_endpoint_gate.cpp).
  void set_gate(InboundGate gate) {
    gate_ = std::move(gate);
    if (!gate_.counters) gate_.counters = std::make_shared<InboundGateCounters>();
  }
  // Endpoints of a group put their index into the first byte of the IDs they issue.
  void set_shard_tag(std::uint8_t tag) { shard_tag_ = tag; }
  void stamp_cid(std::uint8_t* cid, std::size_t len) const {
    if (shard_tag_ && len > 0) cid[0] = *shard_tag_;
  }

  zelk::Result<std::shared_ptr<ConnCore>> dial(const asio::ip::udp::endpoint& remote, std::string_view server_name,
                                               const QuicClientConfig& cfg);
  std::shared_ptr<ConnCore> pop_accepted();
  Wakeup& accept_wake() { return accept_wake_; }
  zelk::Result<void> send_punch(const asio::ip::udp::endpoint& target, std::span<const std::uint8_t> bytes,
                                int hop_limit);

  // Used by connections.
  void route(const std::vector<std::uint8_t>& cid, const std::shared_ptr<ConnCore>& conn);
  void unroute(const std::vector<std::uint8_t>& cid);
  // Hands packets to the socket; what it cannot take now is kept by `conn`
  // and sent when the socket becomes writable. false: `conn` must wait.
  bool send(ConnCore& conn, const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment);
  bool retry_pending(ConnCore& conn);
  // While the endpoint closes: hands packets to the socket, waiting briefly
  // for room rather than keeping them, since the socket closes next.
  void send_last(const SockAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment);
  std::vector<std::uint8_t>& tx_buffer() { return tx_; }
  // Receive buffers, shared by all connections so that idle ones hold none.
  const std::shared_ptr<BlockPool>& block_pool() const { return pool_; }
  void remove(ConnCore& conn);

 private:
  // A connection ID as a map key, without a heap allocation per lookup.
  struct CidKey {
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    std::uint8_t len = 0;
    bool operator==(const CidKey& o) const {
      return len == o.len && std::memcmp(bytes.data(), o.bytes.data(), len) == 0;
    }
  };
  struct CidHash {
    std::size_t operator()(const CidKey& k) const {
      return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.len));
    }
  };
  static std::optional<CidKey> key_of(const std::uint8_t* data, std::size_t len);

  void read_some();
  void wait_readable();
  void wait_writable();
  void on_datagram(const std::uint8_t* data, std::size_t len, const SockAddr& from);
  void flush_dirty();
  // Whether the first packet of an unknown connection may start one; false
  // when it is ignored or answered with a Retry. Sets `retried_odcid` when
  // the packet echoes a valid Retry token.
  bool pass_gate(const ngtcp2_pkt_hd& hd, const SockAddr& from, std::optional<ngtcp2_cid>& retried_odcid);
  void send_retry(const ngtcp2_pkt_hd& hd, const SockAddr& from);
  std::size_t handshaking();
  void note_handshake(const std::shared_ptr<ConnCore>& conn);
  SockAddr to_socket_family(const asio::ip::udp::endpoint& ep, bool& ok) const;

  asio::any_io_executor ex_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_ep_;
  SockAddr local_;
  bool v6_ = false;
  std::optional<QuicServerConfig> server_;
  QuicClientConfig client_;

  std::unordered_map<CidKey, std::shared_ptr<ConnCore>, CidHash> by_cid_;
  // The last routed ID and its connection (held by by_cid_); any routing change forgets it.
  CidKey last_cid_;
  ConnCore* last_conn_ = nullptr;
  std::unordered_map<ConnCore*, std::shared_ptr<ConnCore>> conns_;
  std::deque<std::shared_ptr<ConnCore>> accept_queue_;
  Wakeup accept_wake_;
  std::vector<std::shared_ptr<ConnCore>> dirty_;
  std::vector<std::weak_ptr<ConnCore>> blocked_;
  bool waiting_writable_ = false;

  std::vector<std::uint8_t> rx_;
  std::vector<std::uint8_t> tx_;
  std::shared_ptr<BlockPool> pool_ = std::make_shared<BlockPool>();
  bool gso_ = true;
  bool gro_ = false;
  bool closed_ = false;
  // Until when close() waits for room in the socket for the last packets.
  std::chrono::steady_clock::time_point last_send_deadline_{};
  bool drop_all_ = false;
  std::uint64_t datagrams_received_ = 0;
  std::uint64_t non_quic_dropped_ = 0;

  InboundGate gate_;
  std::optional<std::uint8_t> shard_tag_;
  std::array<std::uint8_t, 32> retry_secret_{};
  bool retry_secret_set_ = false;
  // Accepted attempts that may still be in their handshake.
  std::vector<std::weak_ptr<ConnCore>> handshaking_;
  std::size_t handshaking_sweep_at_ = 64;
};

}  // namespace zelk::net::detail
