#pragma once
// The engine's end of its conversation with the rendezvous server: one QUIC
// connection with one bidirectional stream, frames holding one RendezvousMsg
// each, kept for the engine's whole life and never re-established.
//
// A reader task owns the receiving half. It hands every IncomingConnect to the
// incoming channel, stamped with the time it came (the host takes them with
// next_received() or try_next_received()), and
// every other message to the replies channel, from which rendezvous_request()
// takes the answer to its request. The protocol has no request identifiers, so
// only one request waits at a time, and the reader keeps only messages that
// arrive while a request waits; anything else the server sends is dropped, so
// a stray or late reply is never taken as the answer to a later request. A
// request that gets no reply within its time limit closes the link, for the
// same reason.
//
// Frames are written whole (length and body in one write) while holding the
// writer's lock, which the keepalive task shares.
//
// When the reader ends (the stream ended, failed or carried a frame that
// cannot be read) it closes the connection, so the link's end shows on the
// connection (QuicConnection::closed) whatever its cause.
//
// Releasing the client (its last handle) closes the connection and stops the
// reader and the keepalive task at once.
//
// THREADING: the client and its tasks live on the endpoint's executor (a
// strand or a single-threaded io_context): await every operation there. The
// last handle may be released on any thread; the teardown then hops to that
// executor.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "zelk/base/error.hpp"
#include "zelk/base/async_mutex.hpp"
#include "zelk/base/channel.hpp"
#include "zelk/net/net_error.hpp"
#include "zelk/net/quic_connection.hpp"
#include "zelk/net/quic_endpoint.hpp"
#include "zelk/net/quic_stream.hpp"
#include "zelk/wire/rendezvous_msg.hpp"
#include "zelk/base/task.hpp"

namespace zelk::net {

inline constexpr std::chrono::milliseconds KEEPALIVE_PERIOD{5'000};
// How long a request waits for its reply before the link counts as closed.
inline constexpr std::chrono::milliseconds RENDEZVOUS_REQUEST_TIMEOUT{15'000};
// IncomingConnect records kept until the engine takes them; past this the
// oldest gives way.
inline constexpr std::size_t kIncomingBacklog = 256;

// The clock IncomingConnect records are stamped on (the steady clock; tests
// move theirs forward instead of waiting).
using StampClock = std::function<std::chrono::steady_clock::time_point()>;

// An IncomingConnect and when the reader took it off the stream: how long the
// viewer has been waiting for the host.
struct ReceivedIncoming {
  IncomingConnect record;
  std::chrono::steady_clock::time_point received_at;
};

// The send half of the rendezvous stream behind its lock.
class RendezvousWriter {
 public:
  explicit RendezvousWriter(std::unique_ptr<SendStream> stream) : stream_(std::move(stream)) {}

  // Writes one frame (NetError Write on failure) while holding the lock.
  asio::awaitable<std::expected<void, NetError>> write(RendezvousMsg msg);

 private:
  AsyncMutex lock_;
  std::unique_ptr<SendStream> stream_;
};

class RendezvousClient {
 public:
  // Use connect_rendezvous().
  RendezvousClient(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<QuicConnection> conn, QuicBiStream stream,
                   StampClock clock = std::chrono::steady_clock::now);
  RendezvousClient(const RendezvousClient&) = delete;
  RendezvousClient& operator=(const RendezvousClient&) = delete;
  ~RendezvousClient();

  const std::shared_ptr<QuicConnection>& connection() const { return conn_; }
  const std::shared_ptr<QuicEndpoint>& endpoint() const { return endpoint_; }
  std::shared_ptr<RendezvousWriter> writer() const { return writer_; }

  // The next IncomingConnect, nullopt once the link has closed. Callers take
  // turns: each waits under the incoming lock, in arrival order.
  asio::awaitable<std::optional<ReceivedIncoming>> next_received();
  asio::awaitable<std::optional<IncomingConnect>> next_incoming();
  // The next IncomingConnect already received, without waiting.
  std::optional<ReceivedIncoming> try_next_received();

  // Starts the keepalive task (see keepalive_loop); it stops when the client goes.
  void start_keepalive(std::chrono::milliseconds period = KEEPALIVE_PERIOD);

  // Closes the connection with application code 0 and `reason`: the reader
  // ends, both channels close, and later requests fail.
  void close(std::string_view reason);

  // See rendezvous_request(); the caller keeps the client alive meanwhile.
  asio::awaitable<zelk::Result<RendezvousMsg>> request(RendezvousMsg msg, std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<RendezvousWriter> writer_;
  AsyncMutex request_lock_;
  Receiver<RendezvousMsg> replies_;
  AsyncMutex incoming_lock_;
  Receiver<ReceivedIncoming> incoming_;
  // Set while a request waits for its reply; read by the reader task.
  std::shared_ptr<std::atomic<bool>> awaiting_reply_;
  TaskHandle reader_;
  TaskHandle keepalive_;
};

// Dials the server (with `config`, or the endpoint's default client
// configuration; both accept any certificate), opens the stream and starts
// the reader. Nothing is written yet. Errors: the transport's connect or
// connection error.
asio::awaitable<zelk::Result<std::shared_ptr<RendezvousClient>>> connect_rendezvous(
    std::shared_ptr<QuicEndpoint> endpoint, asio::ip::udp::endpoint server, std::string server_name,
    std::optional<QuicClientConfig> config = std::nullopt, StampClock clock = std::chrono::steady_clock::now);

// Writes `msg` and returns the server's next message that is not an
// IncomingConnect, whatever its kind (the caller checks it). Requests of
// concurrent callers follow one another. Errors: NetError Write; NetError
// UnexpectedEof once the reader has ended; NetError Connection "rendezvous
// link closed: no reply within <timeout>" after closing the link.
asio::awaitable<zelk::Result<RendezvousMsg>> rendezvous_request(
    std::shared_ptr<RendezvousClient> client, RendezvousMsg msg,
    std::chrono::milliseconds timeout = RENDEZVOUS_REQUEST_TIMEOUT);

// Writes Keepalive{seq} frames with seq 1, 2, 3 ... on a fixed schedule: the
// first at once, then every `period` (a tick that fell due while a write
// waited follows at once). Ends at the first failed write.
asio::awaitable<void> keepalive_loop(std::shared_ptr<RendezvousWriter> writer, std::chrono::milliseconds period);

// The reader task: routes messages as described above until the stream ends,
// fails, carries a frame that cannot be read, or a receiver is gone.
asio::awaitable<void> read_rendezvous_stream(std::unique_ptr<RecvStream> in, Sender<RendezvousMsg> replies,
                                             Sender<ReceivedIncoming> incoming,
                                             std::shared_ptr<std::atomic<bool>> awaiting_reply, StampClock clock);

// "ip:port" for each endpoint, IPv6 texts without brackets.
std::vector<std::string> format_endpoint_list(const std::vector<Endpoint>& endpoints);

// The body's kind for log lines: "ConnectResponse", "none" ...
std::string_view body_name(const RendezvousMsg& msg);

}  // namespace zelk::net
