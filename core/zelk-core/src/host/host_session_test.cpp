// The host side end to end: real engines registered with the real rendezvous
// server, a hosting run, and a viewer scripted in the test from the protocol's
// primitives (SPAKE2, transcripts, plain and sealed frames), so that every
// answer of the host can be provoked and checked exactly.

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "host/host_test_support.hpp"
#include "link/link_test_support.hpp"
#include "rendezvous_process.hpp"
#include "zelk/core/engine.hpp"
#include "link/handshake_frame.hpp"
#include "host/hosting_run_state.hpp"
#include "zelk/core/hosting_handle.hpp"
#include "link/viewer_link.hpp"
#include "zelk/crypto/session.hpp"
#include "zelk/files/file_digest.hpp"
#include "zelk/wire/session_msg.hpp"
#include "zelk/base/testing/run_within.hpp"
#include "host/auth_failures.hpp"
#include "trust/device_key.hpp"
#include "link/viewer_lobby.hpp"
#include "zelk/net/relay.hpp"

namespace zelk::core {
namespace {

using namespace std::chrono_literals;
using zelk::testing::run_within;
using rendezvous::testing::RendezvousProcess;
using testing::next_non_stats;
using testing::ScratchDir;

constexpr std::string_view kPassword = "483920";

// ---------------------------------------------------------------------------
// The scripted viewer.

struct ViewerEnd {
  std::shared_ptr<net::QuicConnection> conn;
  std::unique_ptr<net::QuicSendStream> send;
  std::unique_ptr<net::QuicRecvStream> recv;
  std::shared_ptr<CipherState> send_cipher;
  std::shared_ptr<CipherState> recv_cipher;
};

asio::awaitable<ViewerEnd> dial(std::shared_ptr<Engine> viewer, std::string host_id) {
  auto link = co_await establish_viewer_link(viewer, host_id);
  if (!link) throw std::runtime_error("no link: " + link.error().message());
  auto bi = co_await link->connection->open_bi();
  if (!bi) throw std::runtime_error("no stream: " + bi.error().message());
  co_return ViewerEnd{link->connection, std::move(bi->send), std::move(bi->recv), nullptr, nullptr};
}

enum class Sign { Valid, Garbage, Missing };
// What the viewer does once it has the host's AuthFinish.
enum class Confirm { Send, CloseInstead, SayNothing, OtherMessage, BrokenFrame, DropConnection };

struct Attempt {
  std::string secret{kPassword};
  bool pairing = false;
  Sign sign = Sign::Valid;
  bool send_start = true;  // false: the stream opens but no AuthStart follows
  Confirm confirm = Confirm::Send;
  std::string name = "Laptop";
  // Sent instead of a fresh AuthStart: a copy of one caught earlier. Without
  // the secret behind it the copy cannot go on past the host's AuthFinish.
  std::optional<net::Bytes> replay{};
};

struct Outcome {
  std::optional<net::AuthResult> early;    // a plain refusal before the key exchange
  bool keys_match = false;                 // the host's confirmation matched ours
  std::optional<net::AuthResult> verdict;  // the first sealed frame
  net::Bytes auth_start;                   // the AuthStart as it went out
};

// An AuthStart signed by `id` (unless the attempt says otherwise) for `host_id`.
net::Bytes auth_start_body(const std::string& host_id, const DeviceIdentity& id, const Attempt& a,
                           const crypto::SpakeMessage& mine) {
  net::AuthStart start;
  start.spake_msg.assign(mine.begin(), mine.end());
  start.role = 1;
  start.display_name = a.name;
  if (a.sign != Sign::Missing) {
    const auto& key = id.public_key();
    start.device_pub_key.assign(key.begin(), key.end());
    const Signature sig = id.sign(crypto::viewer_auth_transcript(host_id, a.pairing, mine));
    start.device_sig.assign(sig.begin(), sig.end());
    if (a.sign == Sign::Garbage) start.device_sig.assign(64, 0x5a);
  }
  start.pairing = a.pairing;
  return net::encode_control_msg(net::ControlMsg{5, std::move(start)});
}

asio::awaitable<Outcome> authenticate(ViewerEnd& v, std::string host_id, const DeviceIdentity& id, Attempt a) {
  Outcome out;
  if (!a.send_start) {
    // Half a length prefix: the stream exists, the message never comes.
    net::Bytes half{0x10, 0x00};
    co_await v.send->write(std::move(half));
    co_return out;
  }
  auto spake = crypto::spake2_start_viewer(crypto::as_bytes(a.secret));
  const crypto::SpakeMessage mine = spake.message;
  out.auth_start = a.replay ? *a.replay : auth_start_body(host_id, id, a, mine);
  net::Bytes start_bytes = out.auth_start;
  if (!co_await write_handshake_frame(*v.send, std::move(start_bytes))) throw std::runtime_error("write failed");

  auto reply_bytes = co_await read_handshake_frame(*v.recv);
  if (!reply_bytes) throw std::runtime_error("no reply: " + reply_bytes.error().message());
  auto reply = decode_control_msg(*reply_bytes);
  if (!reply) throw std::runtime_error("bad reply");
  if (auto* refusal = std::get_if<net::AuthResult>(&reply->body)) {
    out.early = *refusal;
    co_return out;
  }
  auto& finish = std::get<net::AuthFinish>(reply->body);
  if (a.replay) {
    co_await v.send->finish();
    co_return out;
  }
  auto shared = crypto::spake2_finish(std::move(spake.state), finish.spake_msg);
  if (!shared) throw std::runtime_error("spake2 failed");
  const crypto::SessionKeys keys = crypto::derive_session_keys(*shared, false);
  out.keys_match = crypto::confirmation_matches(crypto::key_confirmation(keys.recv, keys.send), finish.key_confirm);
  // The host proves its identity key over the exchange.
  const auto host_transcript = crypto::host_auth_transcript(host_id, mine, finish.spake_msg);
  if (!crypto::verify_signature(finish.device_pub_key, host_transcript, finish.device_sig)) {
    throw std::runtime_error("host signature does not verify");
  }

  switch (a.confirm) {
    case Confirm::Send:
      break;
    case Confirm::SayNothing:
      co_return out;
    case Confirm::CloseInstead:
      co_await v.send->finish();
      co_return out;
    case Confirm::DropConnection:
      v.conn->close(1, "gone");
      co_return out;
    case Confirm::OtherMessage: {
      net::Bytes ping = net::encode_control_msg(net::ControlMsg{6, net::Ping{1}});
      co_await write_handshake_frame(*v.send, std::move(ping));
      co_return out;
    }
    case Confirm::BrokenFrame: {
      net::Bytes junk{0xff, 0xff, 0xff, 0xff};
      co_await write_handshake_frame(*v.send, std::move(junk));
      co_return out;
    }
  }
  const crypto::Key confirmation = crypto::key_confirmation(keys.send, keys.recv);
  net::AuthFinish answer;
  answer.key_confirm.assign(confirmation.begin(), confirmation.end());
  net::Bytes answer_bytes = net::encode_control_msg(net::ControlMsg{6, std::move(answer)});
  co_await write_handshake_frame(*v.send, std::move(answer_bytes));
  v.send_cipher = new_cipher_state(keys.send);
  v.recv_cipher = new_cipher_state(keys.recv);
  if (!out.keys_match) co_return out;
  auto frame = co_await recv_sealed(*v.recv, *v.recv_cipher);
  if (!frame || !*frame) throw std::runtime_error("no verdict");
  auto verdict = decode_control_msg((*frame)->payload());
  if (!verdict) throw std::runtime_error("bad verdict");
  out.verdict = std::get<net::AuthResult>(verdict->body);
  co_return out;
}

asio::awaitable<bool> send_to_host(ViewerEnd& v, MessageType type, net::Bytes payload) {
  auto sent = co_await send_sealed(*v.send, *v.send_cipher, type, payload);
  co_return sent.has_value();
}

asio::awaitable<net::ControlMsg> control_from_host(ViewerEnd& v) {
  for (;;) {
    auto frame = co_await recv_sealed(*v.recv, *v.recv_cipher);
    if (!frame || !*frame) throw std::runtime_error("control stream ended");
    if ((*frame)->type() != MessageType::Control) continue;
    auto msg = decode_control_msg((*frame)->payload());
    if (!msg) throw std::runtime_error("bad control message");
    co_return *msg;
  }
}

// The payload of the host's next sealed frame of `type`.
asio::awaitable<net::Bytes> sealed_from_host(ViewerEnd& v, MessageType type) {
  for (;;) {
    auto frame = co_await recv_sealed(*v.recv, *v.recv_cipher);
    if (!frame || !*frame) throw std::runtime_error("control stream ended");
    if ((*frame)->type() == type) co_return std::move(**frame).take_payload();
  }
}

asio::awaitable<net::VideoFrame> video_from_host(ViewerEnd& v) {
  auto stream = co_await v.conn->accept_uni();
  if (!stream) throw std::runtime_error("no video stream");
  std::array<std::uint8_t, 4> len_bytes;
  if (!co_await (*stream)->read_exact(len_bytes)) throw std::runtime_error("short video stream");
  const std::uint32_t len = len_bytes[0] | len_bytes[1] << 8 | len_bytes[2] << 16 | std::uint32_t{len_bytes[3]} << 24;
  std::vector<std::uint8_t> sealed(len);
  if (!co_await (*stream)->read_exact(sealed)) throw std::runtime_error("short video frame");
  auto opened = open_frame(*v.recv_cipher, std::move(sealed));
  if (!opened || opened->type() != MessageType::Video) throw std::runtime_error("video frame does not open");
  auto frame = net::decode_video_frame(opened->payload());
  if (!frame) throw std::runtime_error("bad video frame");
  co_return *frame;
}

// ---------------------------------------------------------------------------
// The fixture: one rendezvous server for the suite, a host and a viewer
// engine per test.

struct SharedFakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point(10h));
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [now = now] { return *now; };
  }
};

class HostSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RendezvousProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  ~HostSessionTest() override {
    run.stop();
    host.reset();
    viewer.reset();
    zelk::testing::settle(io, 50ms);
  }

  std::shared_ptr<Engine> start(const ScratchDir& dir, Role role, bool personal, RendezvousProcess& server) {
    // No made-up LAN address: the viewer goes straight to the host's loopback
    // endpoint, unless both are sent through the server's relay.
    std::map<std::string, std::string> env{{"HOME", dir.path().string()}};
    if (via_relay) env["ZELK_PEER_PATH"] = "relay";
    auto config = testing::test_config(dir, server.rendezvous_address(), std::move(env), {});
    config.role = role;
    config.personal = personal;
    config.tuning.lockout_clock = clock.fn();
    // A host that falls back to the relay when the viewer is direct gives up soon.
    if (!via_relay) config.tuning.link.relay_stream_wait = 1s;
    if (role == Role::Host && tune_host) tune_host(config);
    auto started = run_within(io, start_engine(std::move(config)), 20s);
    if (!started) throw std::runtime_error("engine did not start: " + started.error().message());
    return *started;
  }

  // A host (hosting with `options`) and a viewer engine.
  void host_and_viewer(bool personal, bool hosting_flag, RendezvousProcess* server = nullptr) {
    engines(personal, hosting_flag, server);
    start_run();
  }
  void engines(bool personal, bool hosting_flag, RendezvousProcess* server = nullptr) {
    RendezvousProcess& s = server ? *server : *server_;
    host = start(host_dir, Role::Host, personal, s);
    viewer = start(viewer_dir, Role::Viewer, false, s);
    mark_hosting(*host, hosting_flag);
  }
  void start_run() {
    options.media = media.factory();
    run = start_hosting_run(host, std::string(kPassword), options);
    events = std::move(*run.take_events());
  }

  // A device of its own that asks the rendezvous server for the host
  // (`times` times): its request then waits in the host's line.
  std::shared_ptr<Engine> asks(const ScratchDir& dir, int times = 1, net::ConnectResponse* last = nullptr) {
    auto device = start(dir, Role::Viewer, false, *server_);
    for (int i = 0; i < times; ++i) {
      const auto answer = testing::ask_server(io, *device, host->device_id());
      if (!answer || !answer->ok) throw std::runtime_error("the server did not broker the request");
      if (last) *last = *answer;
    }
    return device;
  }
  // A device that asks and is gone before it dials, like a viewer that
  // crashed or gave up. The short fingerprint of its key.
  std::string departed_viewer_asks(int times = 1) {
    ScratchDir dir;
    return short_fingerprint(asks(dir, times)->identity()->public_key());
  }

  // Another device dials the host directly and speaks first, with a valid
  // AuthStart of its own, then waits for the host's answer.
  struct OtherDevice {
    std::shared_ptr<net::QuicEndpoint> endpoint;
    std::shared_ptr<net::QuicConnection> conn;
    std::unique_ptr<net::QuicSendStream> send;
    std::unique_ptr<net::QuicRecvStream> recv;
  };
  OtherDevice other_dials(const DeviceIdentity& id, bool speak = true, bool pairing = false) {
    OtherDevice other{.endpoint = testing::loopback_endpoint(io), .conn = nullptr, .send = nullptr, .recv = nullptr};
    const asio::ip::udp::endpoint host_addr(asio::ip::make_address("127.0.0.1"),
                                            host->endpoint()->local_endpoint().port());
    run_within(io, [&]() -> asio::awaitable<bool> {
      auto conn = co_await other.endpoint->connect(host_addr, "zelkapp");
      if (!conn) throw std::runtime_error(conn.error().message());
      auto bi = co_await (*conn)->open_bi();
      if (!bi) throw std::runtime_error(bi.error().message());
      if (speak) {
        const std::string password(kPassword);
        const auto spake = crypto::spake2_start_viewer(crypto::as_bytes(password));
        net::Bytes start = auth_start_body(host->device_id(), id, Attempt{.pairing = pairing}, spake.message);
        co_await write_handshake_frame(*bi->send, std::move(start));
      }
      other.conn = std::move(*conn);
      other.send = std::move(bi->send);
      other.recv = std::move(bi->recv);
      co_return true;
    }(), 10s);
    return other;
  }
  // How the host closes a connection, or "still open" after `wait`.
  std::string closed_reason(const std::shared_ptr<net::QuicConnection>& conn, std::chrono::milliseconds wait = 3s) {
    auto closed = run_within(io, zelk::with_timeout(conn->closed(), wait), wait + 5s);
    return closed ? closed->reason : "still open";
  }
  // The code of the plain refusal the host answers a device's AuthStart with.
  std::string refusal_code(OtherDevice& other) {
    auto frame = run_within(io, read_handshake_frame(*other.recv), 5s);
    if (!frame) return "no refusal: " + frame.error().message();
    auto msg = decode_control_msg(*frame);
    const auto* result = msg ? std::get_if<net::AuthResult>(&msg->body) : nullptr;
    return result && !result->ok ? result->code : "no refusal";
  }
  // A device nobody announced dials the host directly and speaks first, with
  // a valid AuthStart of its own; how the host closes that connection.
  std::string intruder_dials() {
    const auto intruder = DeviceIdentity::generate();
    OtherDevice other = other_dials(intruder);
    auto reason = closed_reason(other.conn);
    other.endpoint->close();
    return reason;
  }

  HostOptions quick_options() {
    HostOptions o;
    o.timings.auth_message_wait = 300ms;
    o.timings.close_wait = 1s;
    o.timings.consent_wait = 300ms;
    o.timings.frame_interval = 5ms;
    o.timings.stats_interval = 100ms;
    return o;
  }

  template <class T>
  T run_viewer(asio::awaitable<T> script, std::chrono::milliseconds limit = 20s) {
    return run_within(io, viewer->executor(), std::move(script), limit);
  }
  ViewerEnd connect() { return run_viewer(dial(viewer, host->device_id())); }
  // The viewer let in with the password: its knock and admission seen.
  ViewerEnd admitted() {
    ViewerEnd v = connect();
    const Outcome out = auth(v, {});
    if (!out.verdict || !out.verdict->ok) throw std::runtime_error("the viewer was not let in");
    EXPECT_EQ(expect<event::IncomingConnect>().from, short_fingerprint(viewer->identity()->public_key()));
    expect<event::Authenticated>();
    return v;
  }
  Outcome auth(ViewerEnd& v, Attempt a) {
    return run_viewer(authenticate(v, host->device_id(), *viewer->identity(), std::move(a)));
  }
  // The viewer hangs up, as it does after reading a refusal.
  void hang_up(ViewerEnd& v) {
    v.conn->close(1, "auth failed");
    v = {};
  }

  // A viewer script running beside the test's own waits.
  template <class T>
  struct Later {
    asio::io_context* io;
    std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
    std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();
    const T& get() {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!*value && !*error && std::chrono::steady_clock::now() < deadline) io->run_one_for(20ms);
      if (*error) std::rethrow_exception(*error);
      if (!*value) throw std::runtime_error("the viewer script did not finish");
      return **value;
    }
  };
  template <class T>
  Later<T> later(asio::awaitable<T> script) {
    Later<T> l{&io};
    asio::co_spawn(viewer->executor(), std::move(script), [value = l.value, error = l.error](std::exception_ptr e, T v) {
      if (e) {
        *error = e;
      } else {
        *value = std::move(v);
      }
    });
    return l;
  }

  // The error text of a host-side file send ("" once it started).
  std::string host_file(std::string path) {
    return run_within(io, [&]() -> asio::awaitable<std::string> {
      auto started = co_await run.host_send_file(path);
      co_return started ? std::string() : started.error().message();
    }(), 5s);
  }

  SessionEvent next() { return run_within(io, next_non_stats(events, 10s), 15s); }
  template <class E>
  E expect() {
    SessionEvent e = next();
    if (!std::holds_alternative<E>(e)) throw std::runtime_error("unexpected event " + debug_string(e));
    return std::get<E>(e);
  }
  // IncomingConnect, optional SecurityAlert, Error: the events of a failed connection.
  std::pair<std::string, std::string> failure_events(bool alert) {
    expect<event::IncomingConnect>();
    std::string alert_text = alert ? expect<event::SecurityAlert>().message : "";
    return {alert_text, expect<event::Error>().text};
  }

  static RendezvousProcess* server_;
  std::function<void(EngineConfig&)> tune_host;
  // Through the relay the host takes whatever the viewer sends first, as it
  // cannot tell it apart from other connections beforehand.
  bool via_relay = false;
  asio::io_context io;
  ScratchDir host_dir, viewer_dir;
  SharedFakeClock clock;
  testing::TestMedia media;
  HostOptions options = quick_options();
  std::shared_ptr<Engine> host, viewer;
  HostingHandle run;
  EventReceiver events;
};

RendezvousProcess* HostSessionTest::server_ = nullptr;

// ---------------------------------------------------------------------------

TEST_F(HostSessionTest, RefusalsBeforeTheKeyExchangeArePlainAndRaiseAnAlert) {
  via_relay = true;  // a direct link already drops an AuthStart that is not signed by the announced key
  host_and_viewer(/*personal=*/true, /*hosting_flag=*/true);
  struct Case {
    std::string name;
    Attempt attempt;
    std::string code, message, alert;
  };
  const std::string not_paired_alert = "Refused a connection from a device that is not paired with this PC.";
  const std::vector<Case> cases{
      {"unsigned device", {.sign = Sign::Missing}, "not_paired", "this device is not paired with this PC",
       not_paired_alert},
      {"device not paired", {}, "not_paired", "this device is not paired with this PC", not_paired_alert},
      {"pairing with a bad signature", {.secret = "12345678", .pairing = true, .sign = Sign::Garbage},
       "bad_signature", "pairing requires a valid device key",
       "Refused a connection with an invalid device signature."},
      {"pairing without a code", {.secret = "12345678", .pairing = true}, "no_pairing",
       "no pairing is in progress on that PC (or the code expired)",
       "Refused a pairing attempt: no pairing code is active."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerEnd v = connect();
    const Outcome out = auth(v, c.attempt);
    ASSERT_TRUE(out.early.has_value());
    EXPECT_FALSE(out.early->ok);
    EXPECT_EQ(out.early->code, c.code);
    EXPECT_EQ(out.early->error, c.message);
    EXPECT_FALSE(out.early->granted.has_value());
    hang_up(v);
    auto [alert, error] = failure_events(true);
    EXPECT_EQ(alert, c.alert);
    EXPECT_EQ(error, "session error: " + c.message);
  }
  EXPECT_EQ(host->auth_failures().size(), 0u);
  EXPECT_TRUE(host->trust()->list_paired_devices().empty());
}

TEST_F(HostSessionTest, PairingUsesUpTheCodeAndStoresTheDevice) {
  host_and_viewer(/*personal=*/true, /*hosting_flag=*/true);
  TrustStore& trust = *host->trust();
  const PublicKey viewer_key = viewer->identity()->public_key();
  auto pair_with = [&](std::string code, std::string name = "Laptop") {
    ViewerEnd v = connect();
    Outcome out = auth(v, {.secret = std::move(code), .pairing = true, .name = std::move(name)});
    hang_up(v);
    return out;
  };
  auto fresh_code = [&] {
    auto p = trust.begin_pairing();
    if (!p) throw std::runtime_error("no pairing code");
    return p->code;
  };
  const std::string wrong_alert = "A connection attempt used a wrong password or pairing code.";
  const std::string auth_failed = "session error: authentication failed: key confirmation mismatch (wrong password?)";

  // A wrong code costs one of three attempts and is not a wrong password.
  std::string code = fresh_code();
  EXPECT_FALSE(pair_with("00000000").keys_match);
  EXPECT_EQ(failure_events(true), std::make_pair(wrong_alert, auth_failed));
  ASSERT_TRUE(trust.current_pairing().has_value());
  EXPECT_EQ(trust.current_pairing()->attempts_left, 2u);
  EXPECT_EQ(host->auth_failures().size(), 0u);

  // The right code pairs: the verdict says so, the device is stored under its
  // cleaned name, and no session starts.
  const Outcome paired = pair_with(code, "  \x01Laptop ");
  ASSERT_TRUE(paired.verdict.has_value());
  EXPECT_TRUE(paired.verdict->ok);
  EXPECT_EQ(paired.verdict->code, "paired");
  EXPECT_FALSE(paired.verdict->granted.has_value());
  expect<event::IncomingConnect>();
  EXPECT_EQ(expect<event::Paired>().name, "Laptop");
  auto stored = trust.find_paired_device(viewer_key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "Laptop");
  ASSERT_TRUE(trust.remove_paired_device(viewer_key).has_value());

  // Three wrong codes use the code up: the right one then finds none.
  code = fresh_code();
  for (int i = 0; i < 3; ++i) {
    pair_with("99999999");
    failure_events(true);
  }
  EXPECT_EQ(pair_with(code).early->code, "no_pairing");
  failure_events(true);

  // An expired code and a withdrawn one are no code at all.
  TrustStore::Options past;
  past.clock = [] { return unix_now() - 400; };
  TrustStore earlier(host_dir.path(), past);
  auto expired = earlier.begin_pairing();
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(pair_with(expired->code).early->code, "no_pairing");
  failure_events(true);
  code = fresh_code();
  ASSERT_TRUE(trust.clear_pairing().has_value());
  EXPECT_EQ(pair_with(code).early->code, "no_pairing");
  failure_events(true);
  EXPECT_FALSE(trust.find_paired_device(viewer_key).has_value());
}

TEST_F(HostSessionTest, FiveWrongPasswordsLockAPairedDeviceOutFor900Seconds) {
  host_and_viewer(/*personal=*/true, /*hosting_flag=*/true);
  const PublicKey viewer_key = viewer->identity()->public_key();
  ASSERT_TRUE(host->trust()->add_paired_device(viewer_key, "Office laptop").has_value());
  auto try_password = [&](std::string secret) {
    ViewerEnd v = connect();
    Outcome out = auth(v, {.secret = std::move(secret)});
    hang_up(v);
    return out;
  };

  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(try_password("000000").keys_match);
    EXPECT_EQ(failure_events(true).second,
              "session error: authentication failed: key confirmation mismatch (wrong password?)");
  }
  try_password("000000");
  EXPECT_EQ(failure_events(true),
            std::make_pair(std::string("A paired device was locked out after repeated wrong passwords."),
                           std::string("session error: device locked out after repeated wrong passwords")));

  // Locked: refused before any key exchange, even with the right password.
  const Outcome locked = try_password(std::string(kPassword));
  ASSERT_TRUE(locked.early.has_value());
  EXPECT_EQ(locked.early->code, "locked_out");
  EXPECT_EQ(locked.early->error, "too many wrong passwords; try again in 15 minutes");
  failure_events(true);

  // 900 s later the right password is welcome, and a paired device in
  // personal mode is admitted with the run's flags without consent.
  *clock.now += 900s;
  ViewerEnd v = connect();
  const Outcome ok = auth(v, {});
  ASSERT_TRUE(ok.verdict.has_value());
  EXPECT_TRUE(ok.verdict->ok);
  EXPECT_EQ(ok.verdict->granted, options.permissions);
  expect<event::IncomingConnect>();
  EXPECT_EQ(expect<event::Authenticated>().perms, options.permissions);
  EXPECT_EQ(host->auth_failures().is_locked_out(viewer_key), false);
  EXPECT_TRUE(host->trust()->find_paired_device(viewer_key)->last_seen.has_value());
}

TEST_F(HostSessionTest, AViewerSilentBeforeItsAuthStartIsDroppedWithoutCountingAWrongPassword) {
  host_and_viewer(/*personal=*/true, /*hosting_flag=*/true);
  ASSERT_TRUE(host->trust()->add_paired_device(viewer->identity()->public_key(), "Laptop").has_value());

  // Without its AuthStart the connection never becomes the viewer's link.
  ViewerEnd silent = connect();
  auth(silent, {.send_start = false});
  EXPECT_EQ(failure_events(false).second,
            "session error: could not establish a peer link to viewer never opened a control stream via the relay");
  hang_up(silent);
  EXPECT_EQ(host->auth_failures().size(), 0u);
}

// Once the host has sent its own key confirmation, the viewer can test its
// guess against it offline: whatever it does next, short of a valid
// confirmation, is a wrong password. Each exit here is the fifth failure of
// a paired device and must lock it.
TEST_F(HostSessionTest, AfterTheHostsConfirmationEveryWayOutCountsAsAWrongPassword) {
  host_and_viewer(/*personal=*/true, /*hosting_flag=*/true);
  const PublicKey viewer_key = viewer->identity()->public_key();
  ASSERT_TRUE(host->trust()->add_paired_device(viewer_key, "Laptop").has_value());
  struct Case {
    std::string name;
    Attempt attempt;
  };
  const std::vector<Case> cases{
      {"wrong confirmation", {.secret = "000000"}},
      {"another message", {.confirm = Confirm::OtherMessage}},
      {"a frame that does not decode", {.confirm = Confirm::BrokenFrame}},
      {"silence until the deadline", {.confirm = Confirm::SayNothing}},
      {"the stream finished", {.confirm = Confirm::CloseInstead}},
      {"the connection closed", {.confirm = Confirm::DropConnection}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->auth_failures().clear_auth_failures(viewer_key);
    for (int i = 0; i < 4; ++i) host->auth_failures().record_auth_failure(viewer_key);

    ViewerEnd v = connect();
    auth(v, c.attempt);
    EXPECT_EQ(failure_events(true),
              std::make_pair(std::string("A paired device was locked out after repeated wrong passwords."),
                             std::string("session error: device locked out after repeated wrong passwords")));
    EXPECT_TRUE(host->auth_failures().is_locked_out(viewer_key));
    hang_up(v);
  }
}

// An AuthStart travels in the clear; whoever sees one (the relay, the path)
// may send it again. A copy is refused before anything is tried, so it can
// neither lock the device out nor use up anything.
TEST_F(HostSessionTest, ACopiedAuthStartIsRefusedAndNeverCounted) {
  via_relay = true;  // a direct link already drops a copy
  host_and_viewer(/*personal=*/true, /*hosting_flag=*/true);
  const PublicKey viewer_key = viewer->identity()->public_key();
  ASSERT_TRUE(host->trust()->add_paired_device(viewer_key, "Laptop").has_value());

  ViewerEnd v = connect();
  const Outcome real = auth(v, {});
  ASSERT_TRUE(real.verdict.has_value());
  EXPECT_TRUE(real.verdict->ok);
  expect<event::IncomingConnect>();
  expect<event::Authenticated>();
  hang_up(v);
  expect<event::Ended>();

  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ViewerEnd copy = connect();
    const Outcome out = auth(copy, {.replay = real.auth_start});
    ASSERT_TRUE(out.early.has_value());
    EXPECT_EQ(out.early->code, "replayed");
    EXPECT_EQ(out.early->error, "this authentication message was used before");
    hang_up(copy);
    EXPECT_EQ(failure_events(true).first, "Refused a connection (replayed).");
  }
  EXPECT_EQ(host->auth_failures().size(), 0u);

  // The device itself, with a fresh message, is still welcome.
  ViewerEnd again = connect();
  const Outcome ok = auth(again, {});
  ASSERT_TRUE(ok.verdict.has_value());
  EXPECT_TRUE(ok.verdict->ok);
}

TEST_F(HostSessionTest, WhileHostingTheSessionPasswordAloneNeedsConsent) {
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/true);
  const net::Permissions chosen{.view = true, .control = false, .clipboard = false, .files = true, .audio = false};
  struct Case {
    std::string name;
    std::optional<ConsentDecision> answer;  // none: nobody answers in time
  };
  const std::vector<Case> cases{
      {"allowed with other flags", ConsentDecision(chosen)}, {"declined", ConsentDecision()}, {"unanswered", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerEnd v = connect();
    // The verdict waits for the person at the host: the viewer runs meanwhile.
    auto out = later(authenticate(v, host->device_id(), *viewer->identity(), Attempt{.secret = "000000"}));
    expect<event::IncomingConnect>();
    // A wrong password is refused outright and never counted here.
    EXPECT_FALSE(out.get().keys_match);
    expect<event::SecurityAlert>();
    expect<event::Error>();

    v = connect();
    out = later(authenticate(v, host->device_id(), *viewer->identity(), Attempt{.name = "Dana's laptop"}));
    expect<event::IncomingConnect>();
    EXPECT_EQ(expect<event::ConsentRequested>().from, "Dana's laptop");
    if (c.answer) {
      EXPECT_TRUE(run.answer_consent(*c.answer));
    }
    const Outcome& got = out.get();
    ASSERT_TRUE(got.verdict.has_value());
    if (c.answer && *c.answer) {
      EXPECT_TRUE(got.verdict->ok);
      EXPECT_EQ(got.verdict->granted, chosen);
      EXPECT_EQ(expect<event::Authenticated>().perms, chosen);
      net::Bytes bye = net::encode_control_msg(net::ControlMsg{1, net::SessionEnd{"done"}});
      run_viewer(send_to_host(v, MessageType::Control, std::move(bye)));
      EXPECT_EQ(expect<event::Ended>().reason, "viewer ended session: done");
    } else {
      EXPECT_FALSE(got.verdict->ok);
      EXPECT_EQ(got.verdict->error, "declined by the host");
      EXPECT_EQ(got.verdict->code, "");
      EXPECT_EQ(expect<event::Ended>().reason, "declined by the host");
      auto closed = run_within(io, v.conn->closed(), 5s);
      EXPECT_EQ(closed.reason, "declined");
    }
    // Too late, or answered already: nobody is waiting any more.
    EXPECT_FALSE(run.answer_consent(ConsentDecision(chosen)));
    hang_up(v);
  }
  EXPECT_EQ(host->auth_failures().size(), 0u);
}

TEST_F(HostSessionTest, TheNameTheViewerSendsIsCleanedBeforeTheConsentRequestShowsIt) {
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/true);
  struct Case {
    std::string sent, shown;
  };
  const std::vector<Case> cases{
      {"\x1b]0;Dana\x07 " + std::string(1 << 20, 'A'), "]0;Dana " + std::string(56, 'A')},
      {" \t\x01\x7f ", "Device"},
  };
  for (const auto& c : cases) {
    ViewerEnd v = connect();
    auto out = later(authenticate(v, host->device_id(), *viewer->identity(), Attempt{.name = c.sent}));
    expect<event::IncomingConnect>();
    EXPECT_EQ(expect<event::ConsentRequested>().from, c.shown);
    EXPECT_TRUE(run.answer_consent(ConsentDecision()));
    EXPECT_FALSE(out.get().verdict->ok);
    expect<event::Ended>();
    hang_up(v);
  }
}

// Anyone who learnt this PC's address can dial it while it waits for the
// viewer the rendezvous server announced; such a connection must not take
// that viewer's place, even when it speaks first with an AuthStart of its own.
TEST_F(HostSessionTest, AnotherDeviceDialingTheHostCannotDisplaceTheAnnouncedViewer) {
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/false);
  ViewerEnd v = connect();  // the link is up; the viewer has not spoken yet
  EXPECT_EQ(intruder_dials(), "not the announced viewer");

  const Outcome out = auth(v, {});
  ASSERT_TRUE(out.verdict.has_value());
  EXPECT_TRUE(out.verdict->ok);
  expect<event::IncomingConnect>();
  expect<event::Authenticated>();
}

// Requests of viewers who asked and left stand in line before the request of
// a viewer who is there: that viewer goes first, while a device nobody
// announced still cannot take the link. Its session over, the line goes on
// where it was.
TEST_F(HostSessionTest, AViewerWhoIsThereGoesBeforeTheRequestsOfViewersWhoLeft) {
  // Each request of a viewer who left would otherwise hold the host a minute.
  tune_host = [](EngineConfig& c) {
    c.tuning.link.direct_budget = 60s;
    c.tuning.link.direct_budget_without_relay = 60s;
  };
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/false);
  const std::string first = departed_viewer_asks();
  departed_viewer_asks();
  departed_viewer_asks();
  EXPECT_EQ(expect<event::IncomingConnect>().from, first);
  EXPECT_EQ(intruder_dials(), "not the announced viewer");

  ViewerEnd v = admitted();

  v.conn->close(0, "done");
  v = {};
  expect<event::Ended>();
  EXPECT_EQ(expect<event::IncomingConnect>().from, first);
}

// A device that only asked the server for this PC, and dials it with an
// AuthStart of its own while the link for a paired viewer is being made,
// cannot break that link: a personal host would never take it, so it is
// answered at once with the refusal its turn would give. Its turn, after the
// paired viewer's session, only reports it.
TEST_F(HostSessionTest, ADeviceThatOnlyAskedCannotBreakTheLinkBeingMadeForAnotherViewer) {
  host_and_viewer(/*personal=*/true, /*hosting_flag=*/true);
  ASSERT_TRUE(host->trust()->add_paired_device(viewer->identity()->public_key(), "Laptop").has_value());
  ViewerEnd v = connect();  // the host is linking this viewer's record
  EXPECT_EQ(expect<event::IncomingConnect>().from, short_fingerprint(viewer->identity()->public_key()));

  ScratchDir other_dir;
  const auto other_engine = asks(other_dir);
  const DeviceIdentity& other_id = *other_engine->identity();
  OtherDevice other = other_dials(other_id);
  EXPECT_EQ(refusal_code(other), "not_paired");

  const Outcome out = auth(v, {});
  ASSERT_TRUE(out.verdict.has_value());
  EXPECT_TRUE(out.verdict->ok);
  expect<event::Authenticated>();
  v.conn->close(0, "done");
  v = {};
  expect<event::Ended>();

  EXPECT_EQ(expect<event::IncomingConnect>().from, short_fingerprint(other_id.public_key()));
  EXPECT_EQ(expect<event::SecurityAlert>().message,
            "Refused a connection from a device that is not paired with this PC.");
  EXPECT_EQ(expect<event::Error>().text, "session error: this device is not paired with this PC");
  other.endpoint->close();
}

// While a personal host is in session, a paired device waits at its door.
// Devices it could not serve (not paired, locked out, pairing without a
// code) that ask and dial are told so at once, each with the answer its turn
// would give, and take no place there: however many come, the paired device
// keeps its place and is served when the session ends.
TEST_F(HostSessionTest, DevicesAPersonalHostCannotServeAreRefusedAtTheDoorAndPushNobodyOut) {
  tune_host = [](EngineConfig& c) { c.tuning.door_capacity = 3; };
  host_and_viewer(/*personal=*/true, /*hosting_flag=*/true);
  ASSERT_TRUE(host->trust()->add_paired_device(viewer->identity()->public_key(), "Laptop").has_value());
  ViewerEnd first = admitted();

  ScratchDir paired_dir;
  const auto paired = asks(paired_dir);
  ASSERT_TRUE(host->trust()->add_paired_device(paired->identity()->public_key(), "Desk PC").has_value());
  OtherDevice waiting = other_dials(*paired->identity(), /*speak=*/false);
  ViewerEnd waiting_end{waiting.conn, std::move(waiting.send), std::move(waiting.recv), nullptr, nullptr};
  auto served = later(authenticate(waiting_end, host->device_id(), *paired->identity(), Attempt{}));

  ScratchDir locked_dir;
  const auto locked = asks(locked_dir);
  const PublicKey locked_key = locked->identity()->public_key();
  ASSERT_TRUE(host->trust()->add_paired_device(locked_key, "Old phone").has_value());
  for (int i = 0; i < 5; ++i) host->auth_failures().record_auth_failure(locked_key);
  OtherDevice locked_out = other_dials(*locked->identity());
  const auto lockout = run_within(io, read_handshake_frame(*locked_out.recv), 5s);
  ASSERT_TRUE(lockout.has_value());
  const auto lockout_msg = decode_control_msg(*lockout);
  ASSERT_TRUE(lockout_msg.has_value());
  EXPECT_EQ(std::get<net::AuthResult>(lockout_msg->body).code, "locked_out");
  EXPECT_EQ(std::get<net::AuthResult>(lockout_msg->body).error, "too many wrong passwords; try again in 15 minutes");

  std::vector<ScratchDir> dirs(4);  // more than the door holds
  std::vector<std::shared_ptr<Engine>> strangers;
  for (auto& dir : dirs) {
    strangers.push_back(asks(dir));
    OtherDevice stranger = other_dials(*strangers.back()->identity());
    EXPECT_EQ(refusal_code(stranger), "not_paired");
    stranger.endpoint->close();
  }
  // Pairing, with no pairing code on this PC.
  ScratchDir pairing_dir;
  const auto pairing = asks(pairing_dir);
  OtherDevice pairs = other_dials(*pairing->identity(), /*speak=*/true, /*pairing=*/true);
  EXPECT_EQ(refusal_code(pairs), "no_pairing");
  pairs.endpoint->close();
  EXPECT_EQ(closed_reason(waiting.conn, 300ms), "still open");

  first.conn->close(0, "done");
  first = {};
  expect<event::Ended>();
  EXPECT_EQ(expect<event::IncomingConnect>().from, short_fingerprint(paired->identity()->public_key()));
  expect<event::Authenticated>();
  ASSERT_TRUE(served.get().verdict.has_value());
  EXPECT_TRUE(served.get().verdict->ok);
  waiting_end.conn->close(0, "done");
  expect<event::Ended>();
  // The others' turns only report what the door told them.
  EXPECT_EQ(failure_events(true).second, "session error: too many wrong passwords; try again in 15 minutes");
  for (std::size_t i = 0; i < strangers.size(); ++i) {
    EXPECT_EQ(failure_events(true).second, "session error: this device is not paired with this PC");
  }
  EXPECT_EQ(failure_events(true).second, "session error: no pairing is in progress on that PC (or the code expired)");
  locked_out.endpoint->close();
  waiting.endpoint->close();
}

// Devices that asked, dialed and spoke, and then died without a word (killed,
// crashed) leave connections that look open: none of them takes the link
// from a viewer who is there, whatever its place in line.
TEST_F(HostSessionTest, ViewersWhoDiedAtTheDoorNeverTakeTheLinkFromAViewerWhoIsThere) {
  tune_host = [](EngineConfig& c) {
    c.tuning.link.direct_budget = 60s;
    c.tuning.link.direct_budget_without_relay = 60s;
    c.tuning.link.peer_silence_limit = 1s;
  };
  options.timings.auth_message_wait = 60s;  // a dead viewer's confirmation would hold the host a minute
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/false);
  std::vector<ScratchDir> dirs(3);
  std::vector<std::shared_ptr<Engine>> askers;
  std::vector<OtherDevice> dead;
  for (auto& dir : dirs) {
    askers.push_back(asks(dir));
    dead.push_back(other_dials(*askers.back()->identity()));
    dead.back().endpoint->drop_all_datagrams_for_testing(true);
  }

  ViewerEnd v = connect();
  const Outcome out = auth(v, {});
  ASSERT_TRUE(out.verdict.has_value());
  EXPECT_TRUE(out.verdict->ok);
  for (SessionEvent e = next(); !std::holds_alternative<event::Authenticated>(e); e = next()) {
    ASSERT_FALSE(std::holds_alternative<event::Error>(e)) << debug_string(e);
  }
  for (auto& d : dead) d.endpoint->close();
}

// A viewer that dies after the host's key confirmation sends nothing more;
// the host ends the attempt once the viewer's connection has fallen silent,
// not after the whole wait, and counts it as the wrong password it may be.
TEST_F(HostSessionTest, AViewerThatDiesBeforeItsKeyConfirmationIsCountedOnceItFallsSilent) {
  tune_host = [](EngineConfig& c) { c.tuning.link.peer_silence_limit = 1s; };
  options.timings.auth_message_wait = 60s;
  host_and_viewer(/*personal=*/true, /*hosting_flag=*/true);
  ASSERT_TRUE(host->trust()->add_paired_device(viewer->identity()->public_key(), "Laptop").has_value());
  ViewerEnd v = connect();
  EXPECT_TRUE(auth(v, {.confirm = Confirm::SayNothing}).keys_match);
  viewer->endpoint()->drop_all_datagrams_for_testing(true);
  EXPECT_EQ(failure_events(true).second,
            "session error: authentication failed: key confirmation mismatch (wrong password?)");
  EXPECT_EQ(host->auth_failures().size(), 1u);
  viewer->endpoint()->drop_all_datagrams_for_testing(false);
}

// Viewers who ask and dial while a session runs wait at the door; once it
// ends they are served one after another, none turned away meanwhile.
TEST_F(HostSessionTest, ViewersWhoWaitWhileASessionRunsAreServedOneAfterAnother) {
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/false);
  ViewerEnd first = admitted();

  struct Waiting {
    ScratchDir dir;
    std::shared_ptr<Engine> engine;
    ViewerEnd end;
    std::optional<Later<Outcome>> outcome;
  };
  std::vector<Waiting> waiting(3);
  for (auto& w : waiting) {
    w.engine = asks(w.dir);
    OtherDevice d = other_dials(*w.engine->identity(), /*speak=*/false);
    w.end = ViewerEnd{d.conn, std::move(d.send), std::move(d.recv), nullptr, nullptr};
    w.outcome = later(authenticate(w.end, host->device_id(), *w.engine->identity(), Attempt{}));
  }
  first.conn->close(0, "done");
  first = {};
  expect<event::Ended>();

  // In whatever order their connections answer the host's probes: the knock
  // of the record taken, then that of the viewer who came first, if another.
  for (std::size_t served = 0; served < waiting.size(); ++served) {
    std::string from;
    for (SessionEvent e = next(); !std::holds_alternative<event::Authenticated>(e); e = next()) {
      ASSERT_TRUE(std::holds_alternative<event::IncomingConnect>(e)) << debug_string(e);
      from = std::get<event::IncomingConnect>(e).from;
    }
    auto w = std::ranges::find_if(
        waiting, [&](const Waiting& x) { return short_fingerprint(x.engine->identity()->public_key()) == from; });
    ASSERT_NE(w, waiting.end()) << from;
    ASSERT_TRUE(w->outcome->get().verdict.has_value());
    EXPECT_TRUE(w->outcome->get().verdict->ok);
    w->end.conn->close(0, "done");
    expect<event::Ended>();
  }
}

// A viewer that can only come through the relay does not wait behind the
// requests of viewers who left: the host dials the relay sessions of the
// newest requests in line while it waits for the first.
TEST_F(HostSessionTest, AViewerAtTheRelayGoesBeforeTheRequestsOfViewersWhoLeft) {
  via_relay = true;
  tune_host = [](EngineConfig& c) { c.tuning.link.relay_stream_wait = 60s; };
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/false);
  const std::string first = departed_viewer_asks();
  departed_viewer_asks();
  departed_viewer_asks();
  EXPECT_EQ(expect<event::IncomingConnect>().from, first);

  ViewerEnd v = admitted();
}

// The relay admits the host once per request: a request that goes back in
// line after the host dialed its relay session (here, the run is replaced)
// keeps that connection, and its viewer still gets in through the relay.
TEST_F(HostSessionTest, ARequestGivenBackAfterItsRelayWasDialedIsStillServedThroughTheRelay) {
  via_relay = true;
  tune_host = [](EngineConfig& c) { c.tuning.link.relay_stream_wait = 30s; };
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/false);
  ScratchDir dir;
  net::ConnectResponse brokered;
  const auto device = asks(dir, 1, &brokered);
  ASSERT_TRUE(brokered.relay.has_value());
  const std::string from = short_fingerprint(device->identity()->public_key());
  EXPECT_EQ(expect<event::IncomingConnect>().from, from);
  // The host has dialed the relay session, and waits there.
  run_within(io, host->executor(), [&]() -> asio::awaitable<bool> {
    while (!host->viewer_lobby()->relay_connection(brokered.relay->session_key)) co_await zelk::sleep_for(10ms);
    co_return true;
  }(), 10s);

  HostingHandle second = start_hosting_run(host, std::string(kPassword), options);
  EXPECT_FALSE(run_within(io, events.recv(), 5s).has_value());  // the first run's stream ends
  run = std::move(second);
  events = std::move(*run.take_events());
  EXPECT_EQ(expect<event::IncomingConnect>().from, from);

  auto endpoint = testing::loopback_endpoint(io);
  auto at_relay = run_within(io, [&]() -> asio::awaitable<ViewerEnd> {
    auto conn = co_await net::connect_relay(endpoint, *brokered.relay);
    if (!conn) throw std::runtime_error("relay: " + conn.error().message());
    auto bi = co_await (*conn)->open_bi();
    if (!bi) throw std::runtime_error("relay stream: " + bi.error().message());
    co_return ViewerEnd{*conn, std::move(bi->send), std::move(bi->recv), nullptr, nullptr};
  }(), 10s);
  const Outcome out = run_within(io, authenticate(at_relay, host->device_id(), *device->identity(), Attempt{}), 20s);
  ASSERT_TRUE(out.verdict.has_value());
  EXPECT_TRUE(out.verdict->ok);
  expect<event::Authenticated>();
  at_relay.conn->close(0, "done");
  endpoint->close();
}

// A run replaced while it waits for a viewer gives the request up to the run
// that replaced it, which then serves it and everyone after it: the old run,
// whose stream nobody reads any more, never takes a viewer in.
TEST_F(HostSessionTest, ARunReplacedWhileWaitingForAViewerHandsItsRequestOn) {
  tune_host = [](EngineConfig& c) {
    c.tuning.link.direct_budget = 60s;
    c.tuning.link.direct_budget_without_relay = 60s;
  };
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/false);
  const std::string left = departed_viewer_asks();
  EXPECT_EQ(expect<event::IncomingConnect>().from, left);

  HostingHandle second = start_hosting_run(host, std::string(kPassword), options);
  EXPECT_FALSE(run_within(io, events.recv(), 5s).has_value());  // the first run's stream ends
  run = std::move(second);
  events = std::move(*run.take_events());
  EXPECT_EQ(expect<event::IncomingConnect>().from, left);

  ViewerEnd v = connect();
  ASSERT_TRUE(auth(v, {}).verdict->ok);
  EXPECT_EQ(expect<event::IncomingConnect>().from, short_fingerprint(viewer->identity()->public_key()));
  expect<event::Authenticated>();
}

// Time in line counts against a request: one that waited past its own time
// gets only the late window, and one older than a viewer ever waits is
// dropped unseen. A viewer that asks twice stands in line once.
TEST_F(HostSessionTest, ARequestThatWaitedInLineGetsOnlyWhatItsViewerCanStillUse) {
  auto later = std::make_shared<std::atomic<std::int64_t>>(0);  // milliseconds added to the host's clock
  tune_host = [later](EngineConfig& c) {
    c.tuning.link.direct_budget = 60s;
    c.tuning.link.direct_budget_without_relay = 60s;
    c.tuning.link.relay_stream_wait = 5s;
    c.tuning.link.late_window = 200ms;
    c.tuning.link.request_lifetime = 120s;
    c.tuning.request_clock = [later] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(*later); };
  };
  engines(/*personal=*/false, /*hosting_flag=*/false);
  const std::string expired = departed_viewer_asks();
  *later += 130'000;
  const std::string late = departed_viewer_asks(2);
  *later += 70'000;  // the first waited 200 s, the second 70 s
  start_run();

  EXPECT_NE(expired, late);
  EXPECT_EQ(expect<event::IncomingConnect>().from, late);
  EXPECT_TRUE(expect<event::Error>().text.starts_with("session error: could not establish a peer link to "));

  ViewerEnd v = connect();
  ASSERT_TRUE(auth(v, {}).verdict->ok);
  EXPECT_EQ(expect<event::IncomingConnect>().from, short_fingerprint(viewer->identity()->public_key()));
  expect<event::Authenticated>();
}

TEST_F(HostSessionTest, WithoutTheHostingFlagTheRunsFlagsAreGrantedAtOnce) {
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/false);
  ViewerEnd v = connect();
  const Outcome out = auth(v, {});
  ASSERT_TRUE(out.verdict.has_value());
  EXPECT_EQ(out.verdict->granted, options.permissions);
  expect<event::IncomingConnect>();
  EXPECT_EQ(expect<event::Authenticated>().perms, options.permissions);
}

TEST_F(HostSessionTest, AnAdmittedViewerIsServedUntilItEndsTheSession) {
  media.screen->monitors = {{0, 8, 4, true, 0, 0}, {1, 6, 2, false, 1920, 0}};
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/false);
  ViewerEnd v = admitted();
  EXPECT_NE(run.state()->writer(), nullptr);
  EXPECT_NE(run.state()->conn(), nullptr);

  // Video on its own streams, sealed under the session's key.
  const net::VideoFrame first = run_viewer(video_from_host(v));
  EXPECT_EQ(first.frame_id, 0u);
  EXPECT_EQ(first.monitor, 0u);
  EXPECT_EQ(first.width, 8u);

  // The second monitor, then input: it lands on that monitor's place.
  auto send = [&](MessageType type, net::Bytes payload) {
    ASSERT_TRUE(run_viewer(send_to_host(v, type, std::move(payload))));
  };
  auto control = [&](net::ControlMsg::Body body) {
    send(MessageType::Control, net::encode_control_msg(net::ControlMsg{3, std::move(body)}));
  };
  control(net::SelectMonitor{1});
  for (int i = 0; i < 400 && run_viewer(video_from_host(v)).monitor != 1; ++i) {
  }
  const std::vector<net::InputEvent> input{{net::MouseMove{0.5, 0.5}}, {net::KeyEvent{4, true, 0}}};
  for (const auto& e : input) control(e);
  control(net::Ping{77});
  const net::ControlMsg pong = run_viewer(control_from_host(v));
  EXPECT_EQ(pong.seq, 0u);
  EXPECT_EQ(std::get<net::Pong>(pong.body).t, 77u);
  {
    std::lock_guard lock(media.input->mu);
    ASSERT_EQ(media.input->events.size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
      EXPECT_EQ(media.input->events[i].first, input[i]);
      EXPECT_EQ(media.input->events[i].second.x, 1920);
      EXPECT_EQ(media.input->events[i].second.width, 6u);
    }
  }

  // Chat both ways; the host's own line carries the id and time it sent.
  send(MessageType::Chat, net::encode_chat_msg(net::ChatMsg{"18c", "hi host", 1234, false}));
  const auto heard = expect<event::Chat>().message;
  EXPECT_EQ(heard.text, "hi host");
  EXPECT_FALSE(heard.from_me);
  auto echo = run_within(io, run.host_send_chat("hi viewer"), 5s);
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  const auto line = net::decode_chat_msg(run_viewer(sealed_from_host(v, MessageType::Chat))).value();
  EXPECT_EQ(line.text, "hi viewer");
  EXPECT_EQ(line.id, echo->id);
  EXPECT_EQ(line.ts, echo->ts);
  EXPECT_EQ(line.id, fmt::format("h{:x}", line.ts));
  EXPECT_TRUE(echo->from_me);

  // A file from the host goes out through the session's writer.
  testing::write_file(host_dir / "agenda.txt", "nine o'clock");
  EXPECT_EQ(host_file((host_dir / "agenda.txt").string()), "");
  const auto offer = net::decode_file_msg(run_viewer(sealed_from_host(v, MessageType::File))).value();
  EXPECT_EQ(std::get<net::FileOffer>(offer.body).name, "agenda.txt");
  EXPECT_EQ(expect<event::FileProgress>().direction, TransferDirection::Outgoing);
  expect<event::FileProgress>();
  EXPECT_EQ(expect<event::FileDone>().direction, TransferDirection::Outgoing);

  // A file from the viewer lands in the host's download folder.
  const std::string content(70'000, 'q');
  testing::write_file(viewer_dir / "report.txt", content);
  const auto digest = files::hash_file(viewer_dir / "report.txt");
  ASSERT_TRUE(digest.has_value());
  const net::Bytes sha(digest->sha256.begin(), digest->sha256.end());
  send(MessageType::File, net::encode_file_msg(net::FileMsg{net::FileOffer{"t1", "report.txt", content.size(), sha}}));
  send(MessageType::File,
       net::encode_file_msg(net::FileMsg{net::FileChunk{"t1", 0, net::Bytes(content.begin(), content.end())}}));
  send(MessageType::File, net::encode_file_msg(net::FileMsg{net::FileDone{"t1"}}));
  EXPECT_EQ(expect<event::FileProgress>().bytes, 0u);
  EXPECT_EQ(expect<event::FileProgress>().bytes, content.size());
  const auto done = expect<event::FileDone>();
  EXPECT_EQ(done.path, (host_dir / "Downloads/ZelkApp/report.txt").string());
  EXPECT_EQ(testing::read_file(done.path), content);

  // Statistics arrive while frames flow.
  bool stats = false;
  for (int i = 0; i < 50 && !stats; ++i) stats = std::holds_alternative<event::Stats>(run_within(io, testing::next_event(events), 5s));
  EXPECT_TRUE(stats);

  control(net::SessionEnd{"bye"});
  EXPECT_EQ(expect<event::Ended>().reason, "viewer ended session: bye");
  EXPECT_EQ(run_within(io, v.conn->closed(), 5s).reason, "session ended");
  zelk::testing::settle(io, 50ms);
  auto after = run_within(io, run.host_send_chat("anyone?"), 5s);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "session stream closed");
  EXPECT_EQ(host_file("/nonexistent"), "session stream closed");
}

TEST_F(HostSessionTest, GrantedPermissionsDecideWhatTheViewerGets) {
  struct Case {
    std::string name;
    net::Permissions perms;
  };
  const std::vector<Case> cases{
      {"view only", {.view = true}},
      {"control and files, no view", {.view = false, .control = true, .clipboard = false, .files = true}},
  };
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/false);
  const std::string content = "tiny file";
  testing::write_file(viewer_dir / "a.txt", content);
  const auto digest = files::hash_file(viewer_dir / "a.txt");
  ASSERT_TRUE(digest.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.permissions = c.perms;
    run = start_hosting_run(host, std::string(kPassword), options);  // a new run stops the earlier one
    events = std::move(*run.take_events());
    media.input->events.clear();

    ViewerEnd v = connect();
    const Outcome out = auth(v, {});
    ASSERT_TRUE(out.verdict.has_value());
    EXPECT_EQ(out.verdict->granted, c.perms);
    expect<event::IncomingConnect>();
    expect<event::Authenticated>();

    auto send = [&](MessageType type, net::Bytes payload) { run_viewer(send_to_host(v, type, std::move(payload))); };
    send(MessageType::Control, net::encode_control_msg(net::ControlMsg{1, net::InputEvent{net::KeyEvent{5, true, 0}}}));
    const net::Bytes sha(digest->sha256.begin(), digest->sha256.end());
    send(MessageType::File, net::encode_file_msg(net::FileMsg{net::FileOffer{"f", "a.txt", content.size(), sha}}));
    send(MessageType::File,
         net::encode_file_msg(net::FileMsg{net::FileChunk{"f", 0, net::Bytes(content.begin(), content.end())}}));
    send(MessageType::File, net::encode_file_msg(net::FileMsg{net::FileDone{"f"}}));
    send(MessageType::Control, net::encode_control_msg(net::ControlMsg{2, net::Ping{1}}));
    run_viewer(control_from_host(v));  // the pong: everything before it was handled

    EXPECT_EQ(media.input->size(), c.perms.control ? 1u : 0u);
    if (c.perms.files) {
      expect<event::FileProgress>();
      expect<event::FileProgress>();
      expect<event::FileDone>();
    }
    auto video = run_within(io, viewer->executor(), zelk::with_timeout(v.conn->accept_uni(), 300ms), 2s);
    EXPECT_EQ(video.has_value(), c.perms.view);

    net::Bytes bye = net::encode_control_msg(net::ControlMsg{3, net::SessionEnd{}});
    send(MessageType::Control, std::move(bye));
    // No file event came without the permission: the session simply ends.
    EXPECT_EQ(expect<event::Ended>().reason, "viewer ended session: ");
  }
}

TEST_F(HostSessionTest, TheHostEndsTheSessionOrTheViewerVanishes) {
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/false);
  ViewerEnd v = admitted();
  EXPECT_TRUE(run.end_hosting_session());
  EXPECT_FALSE(run.end_hosting_session());
  EXPECT_EQ(expect<event::Ended>().reason, "host ended session");
  EXPECT_EQ(run_within(io, v.conn->closed(), 5s).reason, "host ended session");
  v = {};

  // A viewer that drops its connection ends the session; the next one is served.
  ViewerEnd gone = connect();
  ASSERT_TRUE(auth(gone, {}).verdict->ok);
  expect<event::IncomingConnect>();
  expect<event::Authenticated>();
  gone.conn->close(0, "crashed");
  gone = {};
  EXPECT_TRUE(expect<event::Ended>().reason.starts_with("control loop error: "));
  ViewerEnd next = connect();
  ASSERT_TRUE(auth(next, {}).verdict->ok);
  expect<event::IncomingConnect>();
  expect<event::Authenticated>();
}

TEST_F(HostSessionTest, HostingEndsWithTheRendezvousLinkAndANewRunRegistersAgain) {
  RendezvousProcess own;
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/false, &own);
  const std::string pc_id = host->device_id();

  // A second run on the same engine stops the first: its stream ends, and
  // connections go to the new one.
  HostingHandle second = start_hosting_run(host, std::string(kPassword), options);
  auto first_end = run_within(io, events.recv(), 5s);
  EXPECT_FALSE(first_end.has_value());
  run = std::move(second);
  events = std::move(*run.take_events());
  ViewerEnd v = admitted();
  v.conn->close(0, "done");
  v = {};
  expect<event::Ended>();

  // The server dies: the run reports it and its stream ends.
  own.kill_now();
  EXPECT_EQ(expect<event::Ended>().reason, "rendezvous link closed");
  EXPECT_FALSE(run_within(io, events.recv(), 5s).has_value());
  EXPECT_FALSE(run.state()->events().has_value());

  // Once it is back, a fresh engine registers again under the same PC ID and
  // its run serves viewers.
  own.restart();
  host_and_viewer(/*personal=*/false, /*hosting_flag=*/false, &own);
  EXPECT_EQ(host->device_id(), pc_id);
  ViewerEnd again = connect();
  ASSERT_TRUE(auth(again, {}).verdict->ok);
  expect<event::IncomingConnect>();
  expect<event::Authenticated>();
}

}  // namespace
}  // namespace zelk::core
