/*
 * Runs a QUIC bulk transfer over loopback that calls ngtcp2 and GnuTLS directly, with no other
 * layer in between. bare_quic_transfer builds one shared Credentials and two Side objects, each
 * with its own socket, and dials from the client. It then runs the server's loop on a new thread
 * and the client's loop on the calling thread. Each Side::run turn reads every waiting datagram
 * into ngtcp2, handles timer expiry, writes packets in segmented batches and then sleeps in ppoll
 * until the next expiry or input. The two loops share only the done flag and the first failure;
 * the server sets done once it sees the FIN, and that also ends the client's loop.
 */
#include "quic_bare_loop.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace zelk::bench {
namespace {

// The engine's TLS policy and transport profile, restated.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "%DISABLE_TLS13_COMPAT_MODE";
constexpr std::string_view kAlpn = "zelk/1";
// Every connection ID minted here, by dial and by answer, has this length.
constexpr std::size_t kCidLen = 16;
// Per-stream and per-connection flow-control windows, advertised through the transport parameters
// in settings().
constexpr std::uint64_t kStreamWindow = 8 * 1024 * 1024;
constexpr std::uint64_t kConnWindow = 32 * 1024 * 1024;
constexpr int kSocketBuffer = 8 * 1024 * 1024;
// write_all sends a batch once it holds this many datagrams, or once the next largest packet would
// take it past kMaxBatch bytes.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxBatch = 65000;
// The sender walks this buffer cyclically: the stream offset handed maps to handed % kSource.
constexpr std::size_t kSource = 256 * 1024;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("bare quic loop: " + what);
}
// GnuTLS reports failure with a negative code; the thrown message carries its gnutls_strerror
// text.
void check_tls(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string("bare quic loop: ") + what + ": " + gnutls_strerror(rv));
}

// ngtcp2 timestamps are nanoseconds; the monotonic clock keeps them from going back when the wall
// clock is set.
ngtcp2_tstamp now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ngtcp2_tstamp>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<ngtcp2_tstamp>(ts.tv_nsec);
}

// CPU time used by every thread of the process, in seconds.
double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Credentials for both sides: a self-signed P-256 certificate for the server,
// nothing to check for the client.
struct Credentials {
  gnutls_certificate_credentials_t server = nullptr;
  gnutls_certificate_credentials_t client = nullptr;
  gnutls_priority_t priority = nullptr;

  // Builds a version 3 certificate that is valid from an hour ago until a day ahead and is signed
  // with its own key. Its DNS name matches the server name the client sends in dial(). The
  // certificate and key objects are released once they are loaded into the server credentials.
  Credentials() {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    check_tls(gnutls_x509_privkey_init(&key), "key init");
    check_tls(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              "key generation");
    check_tls(gnutls_x509_crt_init(&crt), "certificate init");
    check_tls(gnutls_x509_crt_set_version(crt, 3), "certificate version");
    const unsigned char serial[] = {1};
    check_tls(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
    const time_t now = time(nullptr);
    check_tls(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
    check_tls(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
    check_tls(gnutls_x509_crt_set_key(crt, key), "certificate key");
    check_tls(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "zelkapp", 7, GNUTLS_FSAN_SET), "name");
    check_tls(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "signing");
    check_tls(gnutls_certificate_allocate_credentials(&server), "server credentials");
    check_tls(gnutls_certificate_set_x509_key(server, &crt, 1, key), "certificate and key");
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    // The client credentials get no trusted certificates, and no session sets up verification, so
    // the server's certificate is accepted as it is.
    check_tls(gnutls_certificate_allocate_credentials(&client), "client credentials");
    check_tls(gnutls_priority_init(&priority, kPriority, nullptr), "priority");
  }
  ~Credentials() {
    gnutls_priority_deinit(priority);
    gnutls_certificate_free_credentials(client);
    gnutls_certificate_free_credentials(server);
  }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
};

// Bytes the sender hands to ngtcp2, over and over; they never change, so they
// outlive every retransmission.
const std::uint8_t* source_bytes() {
  // A function-local static is built once, on the first call, and lives until the program ends, so
  // the pointers written into ngtcp2_vec stay valid for every retransmission.
  static const std::vector<std::uint8_t> bytes(kSource, 0x5a);
  return bytes.data();
}

// One end of the transfer: its socket, connection and TLS session.
struct Side {
  // Chooses the callbacks and the TLS role, and decides whether a datagram arriving with no
  // connection may create one (answer).
  bool server = false;
  int fd = -1;
  // The bound loopback address and ephemeral port, filled in by getsockname.
  sockaddr_storage local{};
  socklen_t local_len = 0;
  // The peer's address: set by dial on the client, and overwritten by every recvmsg in read_all.
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  // Set as the GnuTLS session pointer in new_session; ngtcp2's crypto glue reaches conn through
  // get_conn.
  ngtcp2_crypto_conn_ref ref{};
  const Credentials* creds = nullptr;
  std::size_t max_datagram = 0;
  // Starts true and turns false for good after a segmented send fails with EIO or EINVAL.
  bool gso = true;
  // True only when the kernel accepted UDP_GRO on this socket.
  bool gro = false;

  // Client: the stream and how much of it ngtcp2 took.
  std::int64_t stream = -1;
  // to_send is the total for the stream; handed counts the bytes ngtcp2 has consumed, which is at
  // most to_send.
  std::uint64_t to_send = 0;
  std::uint64_t handed = 0;
  bool fin_handed = false;
  // Set when ngtcp2 reports that flow control blocks the stream, so the rest of that write_all
  // turn sends no stream data.
  bool stream_blocked = false;
  // Taken when the client opens its stream, so the measured span leaves out the handshake.
  ngtcp2_tstamp started = 0;
  double cpu_started = 0;

  // Server: what arrived, and the credit to give back once outside ngtcp2.
  std::uint64_t received = 0;
  // Bytes received since the windows were last extended; the callback adds to them and read_all
  // spends them after ngtcp2_conn_read_pkt returns.
  std::uint64_t credit = 0;
  std::int64_t credit_stream = -1;
  bool fin = false;

  // Holds one recvmsg, which under GRO may contain several coalesced packets.
  std::vector<std::uint8_t> rx = std::vector<std::uint8_t>(65536);
  std::vector<std::uint8_t> tx = std::vector<std::uint8_t>(kMaxBatch + 2048);

  // ref points back at this object, so a Side must stay where it is built; copying is deleted, and
  // that also removes the implicit move.
  Side() {
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Side*>(r->user_data)->conn; };
    ref.user_data = this;
  }
  // The connection is deleted before the TLS session it uses.
  ~Side() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (fd >= 0) close(fd);
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  // The socket is non-blocking and bound to an ephemeral loopback port. Failures of the
  // buffer-size options are ignored; GRO is only recorded as available or not.
  void open_socket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    check(fd >= 0, "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
    local_len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    int one = 1;
    gro = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  }

  // The path points into this Side's own storage, so it shows whatever remote holds when ngtcp2
  // reads it.
  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<sockaddr*>(&local);
    p.local.addrlen = local_len;
    p.remote.addr = reinterpret_cast<sockaddr*>(&remote);
    p.remote.addrlen = remote_len;
    return p;
  }

  // A PMTU probe is configured only when the cap is 1472: then ngtcp2 tries a single probe of
  // exactly that size.
  void settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const {
    static const std::uint16_t probes[] = {1472};
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ns();
    s.max_tx_udp_payload_size = max_datagram;
    if (max_datagram == 1472) {
      s.pmtud_probes = probes;
      s.pmtud_probeslen = 1;
    }
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = kStreamWindow;
    p.initial_max_stream_data_bidi_remote = kStreamWindow;
    p.initial_max_stream_data_uni = kStreamWindow;
    p.initial_max_data = kConnWindow;
    p.initial_max_streams_bidi = 100;
    p.initial_max_streams_uni = 32;
    p.max_idle_timeout = 30 * NGTCP2_SECONDS;
  }

  // Key derivation, packet protection and header protection come from ngtcp2's GnuTLS glue.
  // Randomness and new connection IDs with their reset tokens come from gnutls_rnd. Received
  // stream data is only counted.
  static ngtcp2_callbacks callbacks(bool client) {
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
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
      cid->datalen = cidlen;
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    // The data pointer is ignored: nothing is copied or kept, only the length is counted. The
    // window credit is recorded here and applied later by read_all.
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t*, std::size_t len, void* ud, void*) {
      auto& self = *static_cast<Side*>(ud);
      self.received += len;
      self.credit += len;
      self.credit_stream = id;
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self.fin = true;
      return 0;
    };
    return cb;
  }

  // The session is wired to ngtcp2 through the glue and ref. It takes the shared priority and the
  // role's credentials, and its ALPN list is mandatory, so a peer offering no matching protocol
  // fails the handshake.
  gnutls_session_t new_session(unsigned flags) {
    gnutls_session_t s = nullptr;
    check_tls(gnutls_init(&s, flags), "session");
    check(server ? ngtcp2_crypto_gnutls_configure_server_session(s) == 0
                 : ngtcp2_crypto_gnutls_configure_client_session(s) == 0,
          "quic tls glue");
    gnutls_session_set_ptr(s, &ref);
    check_tls(gnutls_priority_set(s, creds->priority), "priority");
    check_tls(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, server ? creds->server : creds->client),
              "credentials");
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                        static_cast<unsigned>(kAlpn.size())};
    check_tls(gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY), "alpn");
    return s;
  }

  // remote is set first so that path() carries the server's address. Both connection IDs are
  // random. The TLS session names the server as the certificate's DNS name.
  void dial(const sockaddr_storage& to, socklen_t to_len) {
    remote = to;
    remote_len = to_len;
    std::array<std::uint8_t, kCidLen> d{}, sc{};
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, d.data(), d.size());
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, sc.data(), sc.size());
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, d.data(), d.size());
    ngtcp2_cid_init(&scid, sc.data(), sc.size());
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    settings(s, p);
    const ngtcp2_callbacks cb = callbacks(true);
    const ngtcp2_path pa = path();
    check(ngtcp2_conn_client_new(&conn, &dcid, &scid, &pa, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this) == 0,
          "client connection");
    tls = new_session(GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_server_name_set(tls, GNUTLS_NAME_DNS, "zelkapp", 7);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
  }

  // The first Initial packet from the client creates the server's connection.
  bool answer(const std::uint8_t* data, std::size_t len) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return false;
    std::array<std::uint8_t, kCidLen> sc{};
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, sc.data(), sc.size());
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, sc.data(), sc.size());
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    settings(s, p);
    p.original_dcid = hd.dcid;
    p.original_dcid_present = 1;
    const ngtcp2_callbacks cb = callbacks(false);
    const ngtcp2_path pa = path();
    check(ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &pa, hd.version, &cb, &s, &p, nullptr, this) == 0,
          "server connection");
    tls = new_session(GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET |
                      GNUTLS_NO_END_OF_EARLY_DATA);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    return true;
  }

  // Every datagram waiting on the socket, into ngtcp2.
  void read_all() {
    // The loop drains the socket until it reports EAGAIN or EWOULDBLOCK; an EINTR retries, and any
    // other error throws.
    for (;;) {
      iovec iov{rx.data(), rx.size()};
      msghdr msg{};
      msg.msg_name = &remote;
      msg.msg_namelen = sizeof remote;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        check(errno == EAGAIN || errno == EWOULDBLOCK, "recvmsg");
        break;
      }
      remote_len = msg.msg_namelen;
      // Without a GRO control message the datagram is a single packet. With one, it is split at
      // that segment size: for example, n=4416 and g=1472 give packets at offsets 0, 1472 and
      // 2944.
      std::size_t seg = static_cast<std::size_t>(n);
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(c), sizeof g);
          if (g > 0) seg = static_cast<std::size_t>(g);
        }
      }
      ngtcp2_tstamp ts = now_ns();
      for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += seg) {
        const std::size_t len = std::min(seg, static_cast<std::size_t>(n) - off);
        // Only the server, and only for a datagram answer() accepts, creates a connection here;
        // any other datagram that arrives with no connection is dropped.
        if (!conn) {
          if (!(server && answer(rx.data() + off, len))) continue;
          ts = now_ns();  // not before the connection's creation
        }
        const ngtcp2_path pa = path();
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(conn, &pa, &pi, rx.data() + off, len, ts);
        check(rv == 0, std::string("read_pkt: ") + ngtcp2_strerror(rv));
      }
      // Credit is applied once per recvmsg, not once per packet. After the FIN only the connection
      // window grows, because the stream needs no more.
      if (credit > 0) {
        if (!fin) ngtcp2_conn_extend_max_stream_offset(conn, credit_stream, credit);
        ngtcp2_conn_extend_max_offset(conn, credit);
        credit = 0;
      }
    }
  }

  // When seg < len the buffer holds several datagrams: with GSO they go out in one sendmsg that
  // carries UDP_SEGMENT. Without GSO the function calls itself once per datagram; for example, len
  // 4416 with seg 1472 gives three sends. A full send buffer waits up to 100 ms for POLLOUT and
  // then retries.
  void send_batch(const std::uint8_t* data, std::size_t len, std::size_t seg) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = &remote;
    msg.msg_namelen = remote_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    if (gso && seg < len) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto s16 = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &s16, sizeof s16);
    } else if (seg < len) {
      for (std::size_t off = 0; off < len; off += seg) send_batch(data + off, std::min(seg, len - off), seg);
      return;
    }
    for (;;) {
      if (sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      // If the kernel rejects segmentation, GSO is switched off for this Side and the same batch
      // is sent again, split into single datagrams.
      if (gso && seg < len && (errno == EIO || errno == EINVAL)) {
        gso = false;
        send_batch(data, len, seg);
      }
      return;  // anything else loses the datagrams, which QUIC recovers from
    }
  }

  // Writes packets until ngtcp2 has nothing more, or the congestion controller
  // or pacer holds it back.
  void write_all() {
    // The server has no connection until the first Initial arrives.
    if (!conn) return;
    const ngtcp2_tstamp ts = now_ns();
    // Room for the largest packet: probes are larger than the path's size so far.
    const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    // The number of packets this turn may produce: for example, a send quantum of 65536 over a
    // 1472-byte path gives 44. It is at least 1.
    const std::size_t budget = std::max<std::size_t>(
        1, ngtcp2_conn_get_send_quantum(conn) / ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::size_t off = 0, count = 0, seg = 0, produced = 0;
    stream_blocked = false;  // new credit may have come since the last turn
    const std::uint8_t* src = source_bytes();
    while (produced < budget) {
      // The batch is flushed before writing once it holds kMaxSegments datagrams, or when a packet
      // of max_udp bytes would no longer fit.
      if (count == kMaxSegments || off + max_udp > kMaxBatch) {
        send_batch(tx.data(), off, seg);
        off = count = seg = 0;
      }
      ngtcp2_vec vec{};
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::int64_t sid = -1;
      // Stream data is offered from the cyclic buffer, up to its end or the remaining total. For
      // example, handed=300000 gives at=37856 and len=min(224288, to_send-300000). FIN is set on
      // the call that would hand over the last byte.
      if (stream >= 0 && !fin_handed && !stream_blocked) {
        const std::uint64_t at = handed % kSource;
        const std::uint64_t len = std::min<std::uint64_t>(kSource - at, to_send - handed);
        vec = ngtcp2_vec{const_cast<std::uint8_t*>(src + at), static_cast<std::size_t>(len)};
        nvec = 1;
        sid = stream;
        if (handed + len == to_send) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      // ngtcp2 reports through taken how much of vec it consumed; this can be set even when n is
      // NGTCP2_ERR_WRITE_MORE.
      ngtcp2_ssize taken = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, tx.data() + off, max_udp, &taken, flags,
                                                       sid, nvec ? &vec : nullptr, nvec, ts);
      if (sid >= 0 && taken >= 0) {
        handed += static_cast<std::uint64_t>(taken);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && handed == to_send) fin_handed = true;
      }
      if (n < 0) {
        // WRITE_MORE leaves the packet open at the same offset so that more frames go into it. A
        // blocked stream makes the next call carry no stream data, so control frames still go out.
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          stream_blocked = true;
          continue;
        }
        check(false, std::string("writev_stream: ") + ngtcp2_strerror(static_cast<int>(n)));
      }
      // Zero means nothing more is to be sent now, or congestion control or the pacer holds the
      // rest back.
      if (n == 0) break;
      ++produced;
      const auto size = static_cast<std::size_t>(n);
      if (count > 0 && size > seg) {
        // Larger than the batch's datagrams: the batch ends before it.
        send_batch(tx.data(), off, seg);
        // The new packet was written at tx+off, after the batch that was just sent, so it moves to
        // the front to begin the next batch.
        std::memmove(tx.data(), tx.data() + off, size);
        off = count = 0;
      }
      // The first datagram sets the segment size. In a segmented send only the last datagram may
      // be shorter, so a short packet closes the batch: 1472 followed by 800 sends 2272 bytes as
      // two datagrams.
      if (count == 0) seg = size;
      off += size;
      ++count;
      if (size < seg) {
        send_batch(tx.data(), off, seg);
        off = count = seg = 0;
      }
    }
    if (off > 0) send_batch(tx.data(), off, seg);
    // Tells ngtcp2's pacer that this turn's packets went out at ts.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
  }

  // Each turn reads, handles expiry, lets the client open its stream once the handshake is done,
  // and then writes. The server returns as soon as it has seen the FIN and sets done for both
  // loops. A turn sleeps for at most 100 ms, or until the connection's expiry; for example, 2.5 ms
  // becomes the timespec {0, 2500000}.
  void run(std::atomic<bool>& done, ngtcp2_tstamp give_up) {
    while (!done.load(std::memory_order_relaxed)) {
      read_all();
      if (conn) {
        if (ngtcp2_conn_get_expiry(conn) <= now_ns()) {
          const int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
          check(rv == 0, std::string("handle_expiry: ") + ngtcp2_strerror(rv));
        }
        if (!server && stream < 0 && ngtcp2_conn_get_handshake_completed(conn)) {
          check(ngtcp2_conn_open_bidi_stream(conn, &stream, nullptr) == 0, "open stream");
          started = now_ns();
          cpu_started = process_cpu();
        }
      }
      write_all();
      if (server && fin) {
        done = true;
        return;
      }
      const ngtcp2_tstamp now = now_ns();
      // Throws once the shared deadline set by bare_quic_transfer has passed.
      check(now < give_up, "transfer timed out");
      ngtcp2_tstamp wait = 100 * NGTCP2_MILLISECONDS;
      if (conn) {
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
        wait = expiry <= now ? 0 : std::min(wait, expiry - now);
      }
      // A timer that is already due is handled at the start of the next turn, without sleeping.
      if (wait == 0) continue;
      pollfd p{fd, POLLIN, 0};
      const timespec t{static_cast<time_t>(wait / NGTCP2_SECONDS), static_cast<long>(wait % NGTCP2_SECONDS)};
      ppoll(&p, 1, &t, nullptr);
    }
  }
};

}  // namespace

// The server's socket is opened first so that the client can dial its address. guarded keeps only
// the first exception, and setting done stops the other loop as well. The server's thread records
// the end time and CPU time after its loop, and the caller reads them only after join.
BareResult bare_quic_transfer(std::size_t bytes, std::size_t max_datagram) {
  const Credentials creds;
  Side client, server;
  client.server = false;
  server.server = true;
  client.creds = server.creds = &creds;
  client.max_datagram = server.max_datagram = max_datagram;
  client.to_send = bytes;
  server.open_socket();
  client.open_socket();
  client.dial(server.local, server.local_len);

  std::atomic<bool> done{false};
  const ngtcp2_tstamp give_up = now_ns() + 120 * NGTCP2_SECONDS;
  std::exception_ptr failure;
  auto guarded = [&](Side& side) {
    try {
      side.run(done, give_up);
    } catch (...) {
      if (!done.exchange(true)) failure = std::current_exception();
    }
  };
  double cpu_end = 0;
  ngtcp2_tstamp end = 0;
  std::thread server_thread([&] {
    guarded(server);
    end = now_ns();
    cpu_end = process_cpu();
  });
  guarded(client);
  server_thread.join();
  if (failure) std::rethrow_exception(failure);
  // Every requested byte must have reached the server's callback.
  check(server.received == bytes, "short transfer");

  BareResult r;
  // The span runs from the client's stream opening to the server's return, both on
  // CLOCK_MONOTONIC.
  r.seconds = static_cast<double>(end - client.started) / 1e9;
  r.cpu_seconds = cpu_end - client.cpu_started;
  r.bytes = bytes;
  // The UDP payload size the client's path reached, with or without a successful probe.
  r.datagram = ngtcp2_conn_get_path_max_tx_udp_payload_size(client.conn);
  r.gso = client.gso;
  r.gro = server.gro;
  return r;
}

}  // namespace zelk::bench
