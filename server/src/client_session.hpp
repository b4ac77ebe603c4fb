#pragma once
// One client's connection to the rendezvous server: its one bidirectional
// stream, read frame by frame, and the answers written back on it.
//
// The conversation: RegisterHello is answered with a RegisterChallenge (a
// fresh random nonce), Register with a RegisterAck (ok with the device's PC ID
// once the signature over the nonce and key verifies, else ok=false with the
// reason), ConnectRequest with a ConnectResponse (after the target host's
// stream has taken the IncomingConnect, or "offline"). Every request gets
// exactly one answer, in order; a Keepalive, an empty frame and a message
// kind the server does not take get none. A frame that is too large,
// truncated or undecodable, or a second stream, ends the connection.
//
// Presence: a registered session stays in the directory until the connection
// ends. A client that sends nothing for the keepalive timeout is closed.
//
// Limits (Limits in server_config.hpp): a connection registers a few device
// keys at most; new devices per client network and ConnectRequests per
// requesting device, per target device and requesting network, and per
// target device from all networks are rate-limited. Whatever is refused
// still gets its one answer, an ok=false RegisterAck or ConnectResponse whose
// reason says to try again later, so clients keep their request and reply
// in step.
//
// THREADING: everything runs on the session's rendezvous thread (its
// service's executor). Four coroutines share the session: the reader (run),
// the writer (the only one writing the stream; other sessions hand it
// messages through deliver()), the silence watchdog and the extra-stream
// guards. They coordinate through plain members, which is safe because the
// thread runs one handler at a time. Sessions of other threads reach this one
// only through its executor (deliver() and close() are run there), remote()
// and gone(), which are safe from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "zelk/base/log.hpp"
#include "zelk/net/quic_connection.hpp"
#include "zelk/wire/rendezvous_msg.hpp"

namespace zelk::rendezvous {

class RendezvousService;

// The largest frame a client may send. Rendezvous messages are a few hundred
// bytes; a small limit keeps what one client can make the server allocate small.
inline constexpr std::uint32_t kMaxClientFrame = 64 * 1024;

// Reasons of refusals for going over a limit. None says "offline": viewers
// take that word for a host that is not there.
inline constexpr std::string_view kRefusedConnectsFromDevice =
    "too many connect requests from this device; try again in a few seconds";
inline constexpr std::string_view kRefusedConnectsToTarget =
    "too many connect requests for this PC; try again in a few seconds";
inline constexpr std::string_view kRefusedDevicesPerConnection = "too many devices registered on one connection";
inline constexpr std::string_view kRefusedNewDevices = "too many new devices from this network; try again later";

// Why a registering device gets no PC ID.
enum class PcIdRefusal {
  StoreUnavailable,  // the device store failed (logged); the device may try again
  TooManyNewDevices, // its network used up its new devices for now
};
std::string_view refusal_text(PcIdRefusal refusal);

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(std::shared_ptr<RendezvousService> service, std::shared_ptr<zelk::net::QuicConnection> conn);
  // A session without a connection, driven only through react() (the fuzz
  // target feeds it frames); it delivers nothing and close() ends nothing.
  ClientSession(std::shared_ptr<RendezvousService> service, asio::ip::udp::endpoint remote);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  ~ClientSession();

  // Serves the connection until it ends, then forgets its registration.
  static asio::awaitable<void> run(std::shared_ptr<ClientSession> self);

  // Hands `msg` to this client's stream: true once the transport took it;
  // false when the connection failed or `limit` passed first (the message is
  // then dropped unless it is already being written).
  // With `until_received`, true only once the client has acknowledged the
  // message (not merely once it was written).
  asio::awaitable<bool> deliver(zelk::net::RendezvousMsg msg, std::chrono::steady_clock::duration limit,
                                bool until_received = false);

  // A brokered connection: the notice for the host and the answer for the viewer.
  struct Introduction {
    std::shared_ptr<ClientSession> host;
    std::string host_id;
    zelk::net::RendezvousMsg to_host;
    zelk::net::RendezvousMsg to_viewer;
  };
  // A frame that does not decode: the connection ends.
  struct Undecodable {
    std::string error;
  };
  // A registration that passed the checks that cost nothing; finish() checks
  // its signature and finds its PC ID, which take time, and gives the answer.
  struct Registration {
    zelk::net::Register reg;
    zelk::net::Bytes nonce;
    bool key_seen_here = false;  // this connection registered the key before
  };
  // What one frame body from the client leads to, decided at once: nothing,
  // an answer, an introduction (the host is told first, then the viewer is
  // answered), a registration to finish, or the end of the connection.
  using Reaction = std::variant<std::monostate, zelk::net::RendezvousMsg, Introduction, Undecodable, Registration>;
  Reaction react(std::span<const std::uint8_t> frame);
  // The RegisterAck of a registration react() let through.
  asio::awaitable<zelk::net::RendezvousMsg> finish(Registration pending);

  void close(std::uint64_t code, std::string_view reason);
  // close() run on the session's own thread, from any thread.
  void close_soon(std::uint64_t code, std::string_view reason);
  // True once the session ended or its connection is closing.
  bool ended() const { return ended_ || (conn_ && conn_->close_info().has_value()); }
  // What ended() says, as far as another thread can see: the session ended
  // or was told to close.
  bool gone() const { return gone_.load(std::memory_order_relaxed); }
  const asio::any_io_executor& executor() const { return ex_; }
  const asio::ip::udp::endpoint& remote() const { return remote_; }
  // Forgets its registration; the connection, if any, is closed.
  void end();

 private:
  struct Delivery {
    explicit Delivery(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<bool> ok;
    bool abandoned = false;
  };
  struct Outgoing {
    zelk::net::RendezvousMsg msg;
    std::shared_ptr<Delivery> delivery;
    bool until_received = false;
  };
  struct Challenge {
    zelk::net::Bytes nonce;
    zelk::net::Bytes pub_key;
  };

  static asio::awaitable<void> write_loop(std::shared_ptr<ClientSession> self,
                                          std::unique_ptr<zelk::net::SendStream> send);
  static asio::awaitable<void> watchdog(std::shared_ptr<ClientSession> self);
  static asio::awaitable<void> refuse_extra_streams(std::shared_ptr<ClientSession> self, bool bidi);

  asio::awaitable<void> read_loop(zelk::net::RecvStream& recv);
  // The answers are decided synchronously (react); only their delivery awaits.
  zelk::net::RendezvousMsg answer_hello(zelk::net::RegisterHello hello);
  Reaction check_register(zelk::net::Register reg);
  // The device's PC ID from the store, or the reason the registration is refused.
  asio::awaitable<std::expected<std::string, PcIdRefusal>> pc_id_of(zelk::net::Bytes key);
  // Refusals for going over a limit are logged at debug: a flood of them must not fill the log.
  zelk::net::RendezvousMsg registration_refused(std::string_view error, zelk::log::Level level = zelk::log::Level::Info);
  // A refusal for the viewer, or the introduction to deliver.
  Reaction plan_connect(zelk::net::ConnectRequest req);
  asio::awaitable<void> introduce(Introduction intro);
  // Answers the client; a client that does not take its answers is closed.
  asio::awaitable<void> reply(zelk::net::RendezvousMsg msg);

  std::shared_ptr<RendezvousService> service_;
  std::shared_ptr<zelk::net::QuicConnection> conn_;
  asio::ip::udp::endpoint remote_;
  const asio::any_io_executor ex_;  // the service's

  std::deque<Outgoing> outbox_;
  asio::steady_timer outbox_wake_;
  bool writer_open_ = false;  // the writer takes messages

  asio::steady_timer watchdog_timer_;
  std::chrono::steady_clock::time_point last_heard_;
  bool handling_ = false;  // a request is being answered

  std::optional<Challenge> challenge_;
  std::optional<std::string> device_id_;
  zelk::net::Bytes pub_key_;
  std::vector<zelk::net::Bytes> keys_registered_;  // on this connection
  bool ended_ = false;
  std::atomic<bool> gone_{false};
};

}  // namespace zelk::rendezvous
