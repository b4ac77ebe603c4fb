/*
 * Keeps one QUIC connection to a rendezvous server whose single bidirectional stream carries every
 * exchange as length-prefixed frames. A reader task splits what arrives: IncomingConnect notices
 * go, time-stamped, to a bounded incoming channel, and other messages go to a replies channel only
 * while a request is waiting. request() serializes callers, writes through the shared
 * RendezvousWriter and waits for the next reply, while the keepalive loop writes through the same
 * writer under its lock. When the stream ends the reader closes the connection; the client's
 * destructor cancels both tasks and closes and releases the QUIC objects on the endpoint's
 * executor.
 */
#include "zelk/net/rendezvous_client.hpp"

#include <array>

#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "zelk/base/log.hpp"
#include "zelk/net/candidates.hpp"
#include "zelk/net/frame.hpp"
#include "zelk/base/timeout.hpp"

namespace zelk::net {
namespace {

constexpr std::string_view kLog = "zelk_net::rendezvous";

// Clears the waiting mark however the request ends.
struct AwaitingReply {
  // Raised on construction and lowered in the destructor, so an early co_return or exception in
  // request() still lowers it.
  explicit AwaitingReply(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~AwaitingReply() { flag_.store(false); }
  std::atomic<bool>& flag_;
};

// The stream is the whole conversation: once it has ended (or carried a frame
// that cannot be read) the link is over, and the connection says so to
// whoever watches it.
asio::awaitable<void> read_then_close(std::unique_ptr<RecvStream> in, Sender<RendezvousMsg> replies,
                                      Sender<ReceivedIncoming> incoming,
                                      std::shared_ptr<std::atomic<bool>> awaiting_reply,
                                      std::weak_ptr<QuicConnection> conn, StampClock clock) {
  co_await read_rendezvous_stream(std::move(in), std::move(replies), std::move(incoming), std::move(awaiting_reply),
                                  std::move(clock));
  // Stopped by the client's release, which closes the connection itself.
  auto cs = co_await asio::this_coro::cancellation_state;
  // A cancelled reader returns without closing. The weak_ptr keeps the reader from holding the
  // connection alive, and a connection already gone is simply skipped.
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  if (auto c = conn.lock()) c->close(0, "rendezvous stream ended");
}

}  // namespace

asio::awaitable<std::expected<void, NetError>> RendezvousWriter::write(RendezvousMsg msg) {
  // One write for the whole frame: a write that is cancelled or fails takes
  // nothing, so the stream never holds half a frame.
  Bytes body = encode_rendezvous_msg(msg);
  // The length prefix is four bytes, least significant first: a 300-byte body gives 0x2C 0x01 0x00
  // 0x00.
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes frame{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 24)};
  frame.insert(frame.end(), body.begin(), body.end());
  // The lock keeps frames from request() and from the keepalive loop, which share this writer,
  // from interleaving on the stream.
  auto guard = co_await lock_.lock();
  auto r = co_await stream_->write(std::move(frame));
  if (!r) co_return std::unexpected(NetError::write(std::move(r.error())));
  co_return std::expected<void, NetError>{};
}

RendezvousClient::RendezvousClient(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<QuicConnection> conn,
                                   QuicBiStream stream, StampClock clock)
    : endpoint_(std::move(endpoint)),
      conn_(std::move(conn)),
      writer_(std::make_shared<RendezvousWriter>(std::move(stream.send))),
      awaiting_reply_(std::make_shared<std::atomic<bool>>(false)) {
  auto [replies_tx, replies_rx] = make_channel<RendezvousMsg>();
  // Announcements pile up here while nobody takes them (a host in session):
  // bounded, the oldest giving way, so that a server that floods them costs
  // nothing but the newest few.
  auto [incoming_tx, incoming_rx] = make_channel<ReceivedIncoming>(kIncomingBacklog);
  incoming_rx.drop_oldest_when_full(true);
  replies_ = std::move(replies_rx);
  incoming_ = std::move(incoming_rx);
  // Both senders move into the reader task, so the sending ends of both channels live exactly as
  // long as the reader.
  reader_ = spawn_task(endpoint_->get_executor(),
                       read_then_close(std::move(stream.recv), std::move(replies_tx), std::move(incoming_tx),
                                       awaiting_reply_, conn_, std::move(clock)),
                       "rendezvous reader");
}

RendezvousClient::~RendezvousClient() {
  // Cancelling the reader makes read_then_close skip its own close; the dispatched work below
  // closes instead, with "engine released".
  reader_.cancel();
  keepalive_.cancel();
  // The QUIC objects belong to the endpoint's executor: close and release them there.
  auto ex = endpoint_->get_executor();
  // The lambda takes over conn, writer and endpoint, so they are released on the executor in the
  // order written, the endpoint last, even though this object is gone by the time it runs.
  asio::dispatch(ex, [conn = std::move(conn_), writer = std::move(writer_), endpoint = std::move(endpoint_)]() mutable {
    conn->close(0, "engine released");
    writer.reset();
    conn.reset();
    endpoint.reset();
  });
}

asio::awaitable<std::optional<ReceivedIncoming>> RendezvousClient::next_received() {
  // The lock lets only one caller wait on the incoming channel at a time.
  auto guard = co_await incoming_lock_.lock();
  co_return co_await incoming_.recv();
}

asio::awaitable<std::optional<IncomingConnect>> RendezvousClient::next_incoming() {
  auto next = co_await next_received();
  if (!next) co_return std::nullopt;
  co_return std::move(next->record);
}

// Returns at once and takes no lock.
std::optional<ReceivedIncoming> RendezvousClient::try_next_received() { return incoming_.try_recv(); }

void RendezvousClient::start_keepalive(std::chrono::milliseconds period) {
  // The loop runs on the endpoint's executor and ends at its first failed write or when the
  // destructor cancels it.
  keepalive_ = spawn_task(endpoint_->get_executor(), keepalive_loop(writer_, period), "rendezvous keepalive");
}

void RendezvousClient::close(std::string_view reason) { conn_->close(0, reason); }

asio::awaitable<zelk::Result<RendezvousMsg>> RendezvousClient::request(RendezvousMsg msg,
                                                                       std::chrono::milliseconds timeout) {
  // request_lock_ gives callers turns: a request is not written until the previous one has its
  // reply or has failed.
  auto turn = co_await request_lock_.lock();
  // Whatever is still queued answered an earlier request that gave up.
  while (auto stale = replies_.try_recv()) {
    log::debug(kLog, "rendezvous: late reply dropped", {log::kv("kind", body_name(*stale))});
  }
  // The flag goes up before the write, so a reply that arrives quickly is forwarded rather than
  // dropped as unsolicited.
  AwaitingReply awaiting(*awaiting_reply_);
  if (auto w = co_await writer_->write(std::move(msg)); !w) co_return zelk::fail(std::move(w.error()));
  // An empty outer value means the timeout fired; an empty inner value means the replies channel
  // ended first.
  auto reply = co_await with_timeout(replies_.recv(), timeout);
  if (!reply) {
    // A timed-out request closes the whole connection, so its late reply can never be matched to a
    // later request; later calls fail.
    close("rendezvous request timed out");
    co_return zelk::fail(NetError::connection("rendezvous link closed: no reply within " + format_duration(timeout)));
  }
  if (!*reply) co_return zelk::fail(NetError::unexpected_eof());
  co_return std::move(**reply);
}

asio::awaitable<zelk::Result<std::shared_ptr<RendezvousClient>>> connect_rendezvous(
    std::shared_ptr<QuicEndpoint> endpoint, asio::ip::udp::endpoint server, std::string server_name,
    std::optional<QuicClientConfig> config, StampClock clock) {
  // Both branches below overwrite this initial failure.
  zelk::Result<std::shared_ptr<QuicConnection>> conn = zelk::fail(NetError::connect("not attempted"));
  if (config) {
    conn = co_await endpoint->connect(server, server_name, std::move(*config));
  } else {
    conn = co_await endpoint->connect(server, server_name);
  }
  if (!conn) co_return std::unexpected(conn.error());
  auto stream = co_await (*conn)->open_bi();
  // A stream failure is reported as a connection error carrying the stream error's message.
  if (!stream) co_return zelk::fail(NetError::connection(stream.error().message()));
  co_return std::make_shared<RendezvousClient>(std::move(endpoint), std::move(*conn), std::move(*stream),
                                              std::move(clock));
}

asio::awaitable<zelk::Result<RendezvousMsg>> rendezvous_request(std::shared_ptr<RendezvousClient> client,
                                                                RendezvousMsg msg, std::chrono::milliseconds timeout) {
  co_return co_await client->request(std::move(msg), timeout);
}

asio::awaitable<void> keepalive_loop(std::shared_ptr<RendezvousWriter> writer, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Deadlines advance by period from this start, not from the end of each write: with 30ms, frames
  // are due at 0, 30 and 60ms, and the first one, seq 1, goes out at once.
  auto next = std::chrono::steady_clock::now();
  std::uint64_t seq = 0;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += period;
    RendezvousMsg msg{Keepalive{++seq}};
    if (auto w = co_await writer->write(std::move(msg)); !w) {
      log::debug(kLog, "keepalive loop stopping", {log::kv("error", w.error())});
      co_return;
    }
  }
}

asio::awaitable<void> read_rendezvous_stream(std::unique_ptr<RecvStream> in, Sender<RendezvousMsg> replies,
                                             Sender<ReceivedIncoming> incoming,
                                             std::shared_ptr<std::atomic<bool>> awaiting_reply, StampClock clock) {
  for (;;) {
    // frame is an error for a broken or unreadable frame, empty at a clean end of stream, or a
    // message.
    auto frame = co_await read_rendezvous_frame(*in);
    if (!frame) {
      auto cs = co_await asio::this_coro::cancellation_state;
      // An error caused by cancellation is expected and not logged.
      if (cs.cancelled() == asio::cancellation_type::none) {
        log::debug(kLog, "rendezvous control stream error", {log::kv("error", frame.error())});
      }
      co_return;
    }
    if (!*frame) {
      log::debug(kLog, "rendezvous control stream closed");
      co_return;
    }
    RendezvousMsg& msg = **frame;
    if (std::holds_alternative<std::monostate>(msg.body)) {
      log::debug(kLog, "rendezvous: empty control frame ignored");
      continue;
    }
    if (auto* ic = std::get_if<IncomingConnect>(&msg.body)) {
      // Notices are stamped with clock() on arrival and go to incoming whether or not a request is
      // waiting; a failed send there ends the reader.
      ReceivedIncoming received{std::move(*ic), clock()};
      if (!co_await incoming.send(std::move(received))) co_return;
      continue;
    }
    // Anything else counts as a reply only while a request waits; otherwise it is dropped here.
    if (!awaiting_reply->load()) {
      log::debug(kLog, "rendezvous: unsolicited message dropped", {log::kv("kind", body_name(msg))});
      continue;
    }
    // try_send never waits: only a closed replies channel ends the reader, and any other status
    // leaves the loop reading on.
    if (replies.try_send(msg) == SendStatus::Closed) co_return;
  }
}

std::vector<std::string> format_endpoint_list(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> out;
  out.reserve(endpoints.size());
  for (const auto& ep : endpoints) out.push_back(endpoint_text(ep));
  return out;
}

std::string_view body_name(const RendezvousMsg& msg) {
  // The names are indexed by the body variant's index, so their order must follow the alternatives
  // of RendezvousMsg::body, with "none" for the empty body at index 0.
  static constexpr std::array<std::string_view, 9> kNames{
      "none",     "Register",        "RegisterAck",     "Keepalive",        "ConnectRequest",
      "ConnectResponse", "IncomingConnect", "RegisterHello", "RegisterChallenge"};
  return kNames[msg.body.index()];
}

}  // namespace zelk::net
