/*
 * Runs one client's rendezvous connection. run() does the handshake, starts the watchdog and the
 * stream guards, accepts the one bidirectional stream and hands it to read_loop(). read_loop()
 * feeds each frame to react(), whose Reaction it then carries out: a reply, an introduction to a
 * host, or a registration that finish() completes. Every write goes through deliver(), which
 * queues into outbox_, wakes write_loop() (the only writer of the send stream) and waits on a
 * per-message timer for the outcome. ended_, gone_, handling_ and last_heard_ are shared by the
 * reader, the writer and the watchdog, and end() is the teardown that runs only once.
 */
#include "client_session.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "close_codes.hpp"
#include "rendezvous_service.hpp"
#include "socket_address.hpp"
#include "zelk/base/task.hpp"
#include "zelk/base/timeout.hpp"
#include "zelk/base/log.hpp"
#include "zelk/crypto/session.hpp"
#include "zelk/net/frame.hpp"

namespace zelk::rendezvous {
namespace {

using zelk::log::kv;
using namespace zelk::net;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "zelk_rendezvous::session";
// This is the length of the nonce each RegisterHello is challenged with, drawn fresh with
// randombytes_buf.
constexpr std::size_t kNonceLen = 32;
// A RegisterHello whose public key is not exactly this size is refused, and no challenge is
// issued.
constexpr std::size_t kKeyLen = 32;

// A completion token that makes awaited operations return an (error, ...) tuple instead of
// throwing, so a cancelled timer wait simply resumes.
const auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Why reading a frame failed, and whether it was the client's fault (a
// malformed frame) or simply the connection going away.
struct FrameFailure {
  bool malformed;
  std::string text;
};

// Sorts a failed frame read into the client's fault or a departure. A stream closed or reset by
// the peer counts as leaving, and anything else counts as malformed. Example: a Body error on a
// Reset stream is logged at debug with no protocol close, while a Body error without a stream
// error closes the connection with kCloseProtocolError.
FrameFailure describe(const FrameError& e) {
  const bool gone = e.stream && (e.stream->kind == StreamError::Kind::ConnectionClosed ||
                                 e.stream->kind == StreamError::Kind::Reset);
  switch (e.kind) {
    case FrameError::Kind::TooLarge:
      return {true, fmt::format("frame too large: {} bytes (limit {})", e.length, kMaxClientFrame)};
    case FrameError::Kind::TruncatedLength:
      return {true, "stream ended inside a frame length"};
    case FrameError::Kind::LengthRead:
      // A failed length read is malformed only when its stream error is not a close or a reset.
      return {!gone, e.stream ? e.stream->text : "read failed"};
    case FrameError::Kind::Body:
      if (gone) return {false, e.stream->text};
      return {true, "stream ended inside a frame body"};
  }
  // Reached only for a kind outside the listed enumerators, which is treated as malformed.
  return {true, "unreadable frame"};
}

std::string_view kind_name(const RendezvousMsg::Body& body) {
  // names[body.index()] assumes Body has exactly these nine alternatives in this order.
  static constexpr std::array<std::string_view, 9> names = {
      "none", "Register", "RegisterAck", "Keepalive", "ConnectRequest", "ConnectResponse",
      "IncomingConnect", "RegisterHello", "RegisterChallenge"};
  return names[body.index()];
}

}  // namespace

// The initializers read earlier members (conn_, service_, ex_, outbox_wake_), so those must stay
// declared before the members that use them. The writer, the watchdog and the timers all share one
// executor.
ClientSession::ClientSession(std::shared_ptr<RendezvousService> service, std::shared_ptr<QuicConnection> conn)
    : service_(std::move(service)),
      conn_(std::move(conn)),
      remote_(conn_->remote_endpoint()),
      ex_(service_->executor()),
      outbox_wake_(ex_),
      watchdog_timer_(outbox_wake_.get_executor()) {}

// Without a connection, conn_ stays null, so close() and end() only change state, while react()
// and finish() still work.
ClientSession::ClientSession(std::shared_ptr<RendezvousService> service, asio::ip::udp::endpoint remote)
    : service_(std::move(service)),
      remote_(remote),
      ex_(service_->executor()),
      outbox_wake_(ex_),
      watchdog_timer_(outbox_wake_.get_executor()) {}

ClientSession::~ClientSession() = default;

// self keeps the session alive for the whole coroutine, and each detached task holds its own copy.
asio::awaitable<void> ClientSession::run(std::shared_ptr<ClientSession> self) {
  auto hs = co_await self->conn_->handshake();
  if (!hs) {
    zelk::log::debug(kTarget, "client handshake failed",
                     {kv("remote", format_socket_address(self->remote_)), kv("error", hs.error().message())});
    self->end();
    co_return;
  }
  const auto ex = self->outbox_wake_.get_executor();
  self->last_heard_ = Clock::now();
  // last_heard_ is set before the watchdog starts, so its first deadline is now plus the keepalive
  // timeout.
  zelk::spawn_task(ex, watchdog(self), "client watchdog").detach();
  // Clients never open unidirectional streams; one that does is closed at once.
  zelk::spawn_task(ex, refuse_extra_streams(self, false), "client stream guard").detach();

  // The watchdog bounds this wait: a client that never opens its stream is closed as silent.
  auto bi = co_await self->conn_->accept_bi();
  if (!bi) {
    self->end();
    co_return;
  }
  zelk::log::debug(kTarget, "client connected", {kv("remote", format_socket_address(self->remote_))});
  // This is set before the writer task starts; until then, deliver() fails at once.
  self->writer_open_ = true;
  zelk::spawn_task(ex, write_loop(self, std::move(bi->send)), "client writer").detach();
  // The bidirectional guard starts only after the accept above, so the first stream goes to the
  // reader and any later one closes the connection.
  zelk::spawn_task(ex, refuse_extra_streams(self, true), "client stream guard").detach();

  co_await self->read_loop(*bi->recv);
  // Every return from the read loop, including those after close(), leads to this one teardown.
  self->end();
}

// Handles each frame fully, including waiting for its answer's delivery, before reading the next,
// so answers go out in request order.
asio::awaitable<void> ClientSession::read_loop(RecvStream& recv) {
  while (!ended_) {
    auto frame = co_await read_frame(recv, kMaxClientFrame);
    // The session may have ended while the read was suspended, and nothing is processed after
    // that.
    if (ended_) co_return;
    if (!frame) {
      const auto failure = describe(frame.error());
      if (failure.malformed) {
        zelk::log::warn(kTarget, "malformed frame from client; closing its connection",
                        {kv("remote", format_socket_address(remote_)), kv("error", failure.text)});
        close(kCloseProtocolError, "malformed frame");
      } else {
        zelk::log::debug(kTarget, "client connection ended",
                         {kv("remote", format_socket_address(remote_)), kv("error", failure.text)});
      }
      co_return;
    }
    // An empty result means the client finished its stream cleanly between frames, which is not an
    // error.
    if (!*frame) {
      zelk::log::debug(kTarget, "client finished its stream", {kv("remote", format_socket_address(remote_))});
      co_return;
    }
    auto reaction = react(**frame);
    if (auto* bad = std::get_if<Undecodable>(&reaction)) {
      zelk::log::warn(kTarget, "undecodable message from client; closing its connection",
                      {kv("remote", format_socket_address(remote_)), kv("error", bad->error)});
      close(kCloseProtocolError, "undecodable message");
      co_return;
    }
    // Only a decodable frame refreshes last_heard_, because an undecodable one has already closed
    // the connection.
    last_heard_ = Clock::now();
    // While handling_ is set, the watchdog keeps refreshing last_heard_, so waiting on a host, the
    // store or the slow lane never counts as silence.
    handling_ = true;
    if (auto* answer = std::get_if<RendezvousMsg>(&reaction)) {
      co_await reply(std::move(*answer));
    } else if (auto* intro = std::get_if<Introduction>(&reaction)) {
      co_await introduce(std::move(*intro));
    } else if (auto* pending = std::get_if<Registration>(&reaction)) {
      RendezvousMsg ack = co_await finish(std::move(*pending));
      co_await reply(std::move(ack));
    }
    handling_ = false;
    // Time spent waiting for a slow host or a busy server is not this client's silence.
    last_heard_ = Clock::now();
  }
}

// Decides the answer to one frame without awaiting anything. A hello and an early refusal are
// answered at once as a RendezvousMsg. A connect returns an Introduction and a Register returns a
// Registration, for the caller to carry out. Keepalives, unknown messages and server-side kinds
// give std::monostate, and a decode failure gives Undecodable carrying the decoder's message.
ClientSession::Reaction ClientSession::react(std::span<const std::uint8_t> frame) {
  auto msg = decode_rendezvous_msg(frame);
  if (!msg) return Undecodable{msg.error().message()};
  auto& body = msg->body;
  if (auto* hello = std::get_if<RegisterHello>(&body)) return answer_hello(std::move(*hello));
  if (auto* reg = std::get_if<Register>(&body)) return check_register(std::move(*reg));
  if (auto* req = std::get_if<ConnectRequest>(&body)) return plan_connect(std::move(*req));
  if (std::holds_alternative<Keepalive>(body)) {
    // Presence is refreshed by every frame; a keepalive is never answered.
  } else if (std::holds_alternative<std::monostate>(body)) {
    zelk::log::debug(kTarget, "empty or unknown message ignored", {kv("remote", format_socket_address(remote_))});
  } else {
    zelk::log::debug(kTarget, "server-side message from client ignored",
                     {kv("remote", format_socket_address(remote_)), kv("kind", kind_name(body))});
  }
  return std::monostate{};
}

// A key of the wrong size also clears any earlier challenge, so the next Register is refused until
// a new hello arrives. A good hello replaces any pending challenge, so only the newest nonce can
// be answered.
RendezvousMsg ClientSession::answer_hello(RegisterHello hello) {
  if (hello.pub_key.size() != kKeyLen) {
    challenge_.reset();
    return registration_refused(fmt::format("invalid public key: {} bytes, expected {}", hello.pub_key.size(), kKeyLen));
  }
  Bytes nonce(kNonceLen);
  randombytes_buf(nonce.data(), nonce.size());
  challenge_ = Challenge{nonce, std::move(hello.pub_key)};
  return RendezvousMsg{RegisterChallenge{std::move(nonce)}};
}

ClientSession::Reaction ClientSession::check_register(Register reg) {
  // A challenge answers one Register only, whatever its outcome.
  auto challenge = std::exchange(challenge_, std::nullopt);
  // A Register without a hello, or a second Register on the same challenge, lands here.
  if (!challenge) return registration_refused("no registration challenge pending: send RegisterHello first");
  if (reg.pub_key != challenge->pub_key) return registration_refused("public key differs from the one in RegisterHello");
  // A key already registered on this connection does not count again against
  // devices_per_connection. Example: with a limit of 2 and two keys registered, a third new key is
  // refused, but either earlier key may register again.
  const bool key_seen_here =
      std::find(keys_registered_.begin(), keys_registered_.end(), reg.pub_key) != keys_registered_.end();
  if (!key_seen_here && keys_registered_.size() >= service_->limits().devices_per_connection) {
    return registration_refused(kRefusedDevicesPerConnection, zelk::log::Level::Debug);
  }
  // The challenge is already consumed here, and the signature is checked later in finish().
  return Registration{std::move(reg), std::move(challenge->nonce), key_seen_here};
}

// Completes a Registration from check_register(). It verifies the signature in the slow lane, gets
// or creates the PC ID, then publishes the presence. Each refusal is a RegisterAck with ok false,
// and the directory is touched only after both the signature and the ID succeed.
asio::awaitable<RendezvousMsg> ClientSession::finish(Registration pending) {
  Register& reg = pending.reg;
  // The signature check is the costly part of a registration: it waits in
  // the slow lane, so that registration floods do not hold up other requests.
  std::function<bool()> check = [pub_key = reg.pub_key, nonce = pending.nonce, signature = reg.signature] {
    crypto::PublicKey key{};
    // The hello required kKeyLen bytes and check_register required the same key again, so the copy
    // fills key exactly.
    std::copy(pub_key.begin(), pub_key.end(), key.begin());
    const auto transcript = crypto::register_transcript(nonce, key);
    return crypto::verify_signature(pub_key, transcript, signature);
  };
  const bool signed_ok = co_await service_->slow_lane().run(std::move(check));
  if (!signed_ok) co_return registration_refused("signature verification failed");
  auto id = co_await pc_id_of(reg.pub_key);
  if (!id) {
    // Too many new devices from one network is routine flooding and is logged at debug; a store
    // failure is logged at info.
    const auto level =
        id.error() == PcIdRefusal::TooManyNewDevices ? zelk::log::Level::Debug : zelk::log::Level::Info;
    co_return registration_refused(refusal_text(id.error()), level);
  }
  // The store may have taken a while; the connection may be gone by now.
  if (ended()) co_return registration_refused("connection closed");
  // A key is counted only after success, so failed attempts take no slot of
  // devices_per_connection.
  if (!pending.key_seen_here) keys_registered_.push_back(reg.pub_key);

  auto& directory = service_->directory();
  // The same connection registering again under another key leaves the old entry.
  if (device_id_ && *device_id_ != *id) directory.remove(*device_id_, this);
  // The presence holds a shared_ptr to this session, which is how introductions reach it through
  // the directory.
  Presence presence{*id, reg.pub_key, reg.kind, reg.local_endpoints, shared_from_this()};
  // A session registered earlier under this ID is closed through close_soon, which marks it gone
  // now and closes it on its own executor.
  if (auto replaced = directory.add(std::move(presence))) {
    zelk::log::info(kTarget, "registration replaces an older connection",
                    {kv("device_id", *id), kv("old_remote", format_socket_address(replaced->remote()))});
    replaced->close_soon(kCloseNormal, kReasonReplaced);
  }
  device_id_ = *id;
  pub_key_ = std::move(reg.pub_key);
  // Once per device and connection at info: a client registering again and
  // again must not fill the log (nor hold the loop up writing it).
  const auto level = pending.key_seen_here ? zelk::log::Level::Debug : zelk::log::Level::Info;
  if (zelk::log::enabled(kTarget, level)) {
    zelk::log::write(level, kTarget, "device registered",
                     {kv("device_id", *id), kv("remote", format_socket_address(remote_)), kv("kind", reg.kind),
                      kv("version", reg.version), kv("local_candidates", reg.local_endpoints.size())});
  }
  RegisterAck ack;
  ack.device_id = *id;
  ack.ok = true;
  co_return RendezvousMsg{std::move(ack)};
}

// Gives the text for each PcIdRefusal, and the final return covers any value outside the enum.
std::string_view refusal_text(PcIdRefusal refusal) {
  switch (refusal) {
    case PcIdRefusal::StoreUnavailable: return "internal error: the device store is unavailable";
    case PcIdRefusal::TooManyNewDevices: return kRefusedNewDevices;
  }
  return "internal error";
}

// Tries the store's cache first. On a miss, it takes a new-device token from the client's network
// before asking the store, so a network that has spent its tokens can still register known devices
// but cannot create new ones. Example: a cache miss for an existing device takes a token, the
// store answers created false, and the token is given back.
asio::awaitable<std::expected<std::string, PcIdRefusal>> ClientSession::pc_id_of(Bytes key) {
  auto& store = service_->store();
  if (auto known = store.cached(key)) {
    store.seen(key);
    co_return *known;
  }
  // A new device costs its network one of its tokens; a known one gives it back.
  auto& new_devices = service_->new_devices_by_network();
  const std::string network = network_key(remote_.address());
  const bool may_create = new_devices.take(network, Clock::now());
  auto answer = co_await store.pc_id_for(key, may_create);
  if (!answer) {
    zelk::log::error(kTarget, "cannot assign a PC ID", {kv("error", answer.error().message())});
    co_return std::unexpected(PcIdRefusal::StoreUnavailable);
  }
  // The store answered but made no ID, which means the key was unknown and may_create was false.
  if (!*answer) co_return std::unexpected(PcIdRefusal::TooManyNewDevices);
  if (!(*answer)->created) {
    if (may_create) new_devices.give_back(network, Clock::now());
    store.seen(key);
  }
  co_return std::move((*answer)->pc_id);
}

// Builds the refusing RegisterAck. The level check skips formatting the remote address when that
// level is off.
RendezvousMsg ClientSession::registration_refused(std::string_view error, zelk::log::Level level) {
  if (zelk::log::enabled(kTarget, level)) {
    zelk::log::write(level, kTarget, "registration refused",
                     {kv("remote", format_socket_address(remote_)), kv("error", error)});
  }
  RegisterAck ack;
  ack.ok = false;
  ack.error = std::string(error);
  return RendezvousMsg{std::move(ack)};
}

ClientSession::Reaction ClientSession::plan_connect(ConnectRequest req) {
  // Only a registered connection may connect, and only under the key of its latest successful
  // registration.
  if (!device_id_) return RendezvousMsg{Broker::refusal("register before connecting")};
  if (req.viewer_pub_key != pub_key_) return RendezvousMsg{Broker::refusal("viewer key does not match the registration")};
  // Every request counts against its sender, also one for an unknown PC ID
  // (a guesser); only requests that reach a host count against that host.
  const auto now = Clock::now();
  if (!service_->connects_by_device().take(*device_id_, now)) {
    zelk::log::debug(kTarget, "connect refused: too many from the viewer",
                     {kv("viewer", *device_id_), kv("target", req.target_id)});
    return RendezvousMsg{Broker::refusal(std::string(kRefusedConnectsFromDevice))};
  }
  const auto host = service_->directory().find(req.target_id);
  // A host whose session is already gone, for example one replaced or closed for silence, counts
  // as offline.
  if (!host || host->session->gone()) {
    zelk::log::info(kTarget, "connect refused: target offline", {kv("viewer", *device_id_), kv("target", req.target_id)});
    return RendezvousMsg{Broker::refusal("offline")};
  }
  // A target's allowance is kept per requesting holder (an IPv4 address or
  // an IPv6 /48), so that one network cannot spend it for the others; the
  // ceiling over all of them bounds what the host is told, and once it is
  // spent its refusals fall on the holders that ask the most.
  const auto verdict =
      service_->connects_to_target().take(host->device_id, holder_key(remote_.address()), now);
  // The verdict tells whether this holder's share or the ceiling over all holders was spent;
  // either way the viewer gets the same refusal.
  if (verdict != TargetConnects::Verdict::Granted) {
    zelk::log::debug(kTarget, "connect refused: too many for the target",
                     {kv("viewer", *device_id_), kv("target", req.target_id),
                      kv("limit", verdict == TargetConnects::Verdict::HolderSpent ? "viewer's network"
                                                                                  : "all networks")});
    return RendezvousMsg{Broker::refusal(std::string(kRefusedConnectsToTarget))};
  }
  const Party viewer{remote_, pub_key_, std::move(req.local_endpoints), *device_id_};
  const Party host_party{host->session->remote(), host->pub_key, host->local_endpoints, host->device_id};
  // broker() registers the relay offer here, with now as its start.
  auto brokered = service_->broker().broker(viewer, host_party, now);
  // Copies: the directory may change while the host is being told.
  return Introduction{host->session, host->device_id, RendezvousMsg{std::move(brokered.to_host)},
                      RendezvousMsg{std::move(brokered.to_viewer)}};
}

// The host's notice is sent with until_received, and this waits up to the delivery timeout for the
// host side to acknowledge it. Only then is the viewer answered. If the host does not take the
// notice, the viewer gets an "offline" refusal instead.
asio::awaitable<void> ClientSession::introduce(Introduction intro) {
  // The host hears of the viewer before the viewer hears back, so that it is
  // already accepting when the viewer starts dialing: the answer waits until
  // the host has acknowledged the notice (pacing may send packets of two
  // connections in another order than they were written). Arguments and
  // results stay in named variables around co_await: g++ 12 miscompiles
  // converted temporaries and co_await inside conditions.
  const Clock::duration limit = service_->timeouts().delivery;
  bool delivered = false;
  // On the same executor the host's deliver can be awaited directly. Otherwise it is spawned on
  // the host's executor, so that session's outbox is only touched there.
  if (intro.host->executor() == outbox_wake_.get_executor()) {
    delivered = co_await intro.host->deliver(std::move(intro.to_host), limit, true);
  } else {
    // The host's session lives on another thread: its delivery runs there.
    auto host = intro.host;
    auto delivery = host->deliver(std::move(intro.to_host), limit, true);
    delivered = co_await asio::co_spawn(host->executor(), std::move(delivery), asio::use_awaitable);
  }
  if (!delivered) {
    zelk::log::info(kTarget, "connect refused: host did not take the notice",
                    {kv("viewer", *device_id_), kv("target", intro.host_id)});
    RendezvousMsg refusal{Broker::refusal("offline")};
    co_await reply(std::move(refusal));
    co_return;
  }
  // plan_connect built to_viewer from a ConnectResponse, so std::get cannot throw here.
  const auto& response = std::get<ConnectResponse>(intro.to_viewer.body);
  zelk::log::info(kTarget, "brokered connect",
                  {kv("viewer", *device_id_), kv("target", intro.host_id), kv("same_public_ip", response.same_public_ip),
                   kv("relay", response.relay ? response.relay->relay_addr : "none")});
  co_await reply(std::move(intro.to_viewer));
}

// The writer gets up to the keepalive timeout to send the answer. A client that does not take it
// in time is closed, and after end() the failure stays silent.
asio::awaitable<void> ClientSession::reply(RendezvousMsg msg) {
  const Clock::duration limit = service_->timeouts().keepalive;
  const bool delivered = co_await deliver(std::move(msg), limit);
  if (!delivered && !ended_) {
    zelk::log::info(kTarget, "client does not take its answers; closing its connection",
                    {kv("remote", format_socket_address(remote_))});
    close(kCloseNormal, "not reading");
  }
}

// Queues msg for write_loop and waits for its outcome or for limit, whichever comes first. The
// writer records ok and cancels the timer. If ok is still empty after the wait, the delivery is
// marked abandoned so the writer skips it if it is still queued. The call returns false at once
// after end() or before the writer has opened.
asio::awaitable<bool> ClientSession::deliver(RendezvousMsg msg, Clock::duration limit, bool until_received) {
  if (ended_ || !writer_open_) co_return false;
  auto delivery = std::make_shared<Delivery>(outbox_wake_.get_executor());
  outbox_.push_back(Outgoing{std::move(msg), delivery, until_received});
  // Cancelling the wake timer ends write_loop's indefinite wait.
  outbox_wake_.cancel();
  delivery->timer.expires_after(limit);
  if (!delivery->ok) co_await delivery->timer.async_wait(kAsTuple);
  if (!delivery->ok) {
    // A message the writer has already started is not recalled; only a queued one is skipped.
    delivery->abandoned = true;
    co_return false;
  }
  co_return *delivery->ok;
}

// Takes messages in queue order and writes each one as a frame. For until_received messages it
// also waits for the stream's delivery acknowledgment before taking the next. A write error closes
// the connection and ends the loop, and on exit every queued delivery is failed, so none of its
// waiters sits out its full timer.
asio::awaitable<void> ClientSession::write_loop(std::shared_ptr<ClientSession> self, std::unique_ptr<SendStream> send) {
  for (;;) {
    while (self->outbox_.empty() && !self->ended_) {
      // The writer parks with an endless expiry, and deliver() and end() wake it by cancelling.
      self->outbox_wake_.expires_at(Clock::time_point::max());
      co_await self->outbox_wake_.async_wait(kAsTuple);
    }
    if (self->ended_) break;
    Outgoing out = std::move(self->outbox_.front());
    self->outbox_.pop_front();
    if (out.delivery->abandoned) continue;
    auto written = co_await write_rendezvous_frame(*send, out.msg);
    bool ok = written.has_value();
    if (ok && out.until_received) {
      auto received = co_await send->delivered();
      ok = received.has_value();
    }
    // A failed delivered() wait fails only this delivery; only a failed write ends the loop.
    out.delivery->ok = ok;
    out.delivery->timer.cancel();
    if (!written) {
      zelk::log::debug(kTarget, "cannot write to client",
                       {kv("remote", format_socket_address(self->remote_)), kv("error", written.error().message())});
      self->close(kCloseNormal, "");
      break;
    }
  }
  // From here on, deliver() fails at once.
  self->writer_open_ = false;
  for (auto& out : self->outbox_) {
    out.delivery->ok = false;
    out.delivery->timer.cancel();
  }
  self->outbox_.clear();
}

// Closes the connection once nothing has been heard for the keepalive timeout. It sleeps until
// last_heard_ plus the timeout and then checks again, so a frame that came in meanwhile moves the
// deadline. Example: with a 30 s timeout, frames at t=0 and t=20 make the wake at t=30 find a
// deadline of t=50, and it sleeps again.
asio::awaitable<void> ClientSession::watchdog(std::shared_ptr<ClientSession> self) {
  const auto limit = self->service_->timeouts().keepalive;
  while (!self->ended_) {
    // A client waiting for its answer is not silent.
    if (self->handling_) self->last_heard_ = Clock::now();
    const auto deadline = self->last_heard_ + limit;
    if (Clock::now() >= deadline) {
      zelk::log::info(kTarget, "client fell silent; closing its connection",
                      {kv("remote", format_socket_address(self->remote_)),
                       kv("device_id", self->device_id_.value_or("none"))});
      // This only closes the connection; end() runs when run() sees its read loop return.
      self->close(kCloseNormal, kReasonSilent);
      co_return;
    }
    self->watchdog_timer_.expires_at(deadline);
    co_await self->watchdog_timer_.async_wait(kAsTuple);
  }
}

// Waits for one more stream of the given kind. One that arrives while the session is still open
// closes the connection as a protocol error, while a failed accept just ends the guard.
asio::awaitable<void> ClientSession::refuse_extra_streams(std::shared_ptr<ClientSession> self, bool bidi) {
  bool opened = false;
  if (bidi) {
    opened = (co_await self->conn_->accept_bi()).has_value();
  } else {
    opened = (co_await self->conn_->accept_uni()).has_value();
  }
  if (!opened || self->ended_) co_return;
  zelk::log::warn(kTarget, "client opened a second stream; closing its connection",
                  {kv("remote", format_socket_address(self->remote_)), kv("bidi", bidi)});
  self->close(kCloseProtocolError, "unexpected stream");
}

// gone_ is set at once, so directory lookups in plan_connect already treat this session as
// offline.
void ClientSession::close(std::uint64_t code, std::string_view reason) {
  gone_ = true;
  if (conn_) conn_->close(code, reason);
}

// Marks the session gone now and closes it later on its own executor. reason is copied into a
// string because the caller's view may not outlive the post.
void ClientSession::close_soon(std::uint64_t code, std::string_view reason) {
  gone_ = true;
  asio::post(executor(), [self = shared_from_this(), code, reason = std::string(reason)] { self->close(code, reason); });
}

// The teardown runs only once. It wakes the writer and the watchdog so they exit, and removes the
// directory entry by device ID together with this session's pointer.
void ClientSession::end() {
  if (ended_) return;
  ended_ = true;
  gone_ = true;
  outbox_wake_.cancel();
  watchdog_timer_.cancel();
  if (device_id_) {
    service_->directory().remove(*device_id_, this);
    zelk::log::info(kTarget, "device offline", {kv("device_id", *device_id_)});
  }
  if (conn_) conn_->close(kCloseNormal, "");
}

}  // namespace zelk::rendezvous
