// Engine start and the engine's slots, against a scripted rendezvous server
// over real QUIC on loopback.

#include "zelk/core/engine.hpp"
#include "host/hosting_run_state.hpp"
#include "zelk/core/hosting_handle.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "zelk/crypto/session.hpp"
#include "zelk/base/testing/run_within.hpp"
#include "zelk/net/testing/scripted_rendezvous.hpp"
#include "host/auth_failures.hpp"

namespace zelk::core {
namespace {

using namespace asio::experimental::awaitable_operators;
using zelk::testing::run_within;
using net::testing::ScriptedRendezvous;
using testing::ScratchDir;
using testing::test_config;

using EngineResult = zelk::Result<std::shared_ptr<Engine>>;

// A run's state without its loop (the test plays the loop's part).
std::shared_ptr<HostingRunState> fresh_run(const Engine& engine) {
  // Only the sender goes into the run state; the receiving end, kept, is dropped on return.
  auto [keep, kept] = zelk::make_channel<std::monostate>(1);
  return std::make_shared<HostingRunState>(engine.executor(), std::string(), std::move(keep));
}

// An empty error text means no error.
net::RendezvousMsg ack(bool ok, std::string device_id, std::string error = {}) {
  net::RegisterAck a;
  a.ok = ok;
  a.device_id = std::move(device_id);
  a.error = std::move(error);
  return net::RendezvousMsg{std::move(a)};
}

net::RendezvousMsg challenge(net::Bytes nonce) { return net::RendezvousMsg{net::RegisterChallenge{std::move(nonce)}}; }

// What the scripted server saw in one registration: the hello, the signed Register, and the first
// keepalive's sequence number.
struct Registration {
  net::RegisterHello hello;
  net::Register reg;
  std::uint64_t first_keepalive = 0;
};

// Plays the server's whole registration: hello in, a challenge with the given nonce out, Register
// in, an accepting ack with ID "123456789" out, then the first keepalive in. std::get throws if a
// frame has another body, failing the test.
asio::awaitable<Registration> serve_registration(ScriptedRendezvous& server, net::Bytes nonce) {
  Registration seen;
  co_await server.accept();
  auto hello = co_await server.read();
  seen.hello = std::get<net::RegisterHello>(hello.body);
  auto c = challenge(nonce);
  co_await server.write(std::move(c));
  auto reg = co_await server.read();
  seen.reg = std::get<net::Register>(reg.body);
  auto a = ack(true, "123456789");
  co_await server.write(std::move(a));
  auto ka = co_await server.read();
  seen.first_keepalive = std::get<net::Keepalive>(ka.body).seq;
  co_return seen;
}

TEST(StartEngine, RegistersWithASignedChallengeAndStartsEmpty) {
  asio::io_context io;
  ScratchDir dir;
  ScriptedRendezvous server(io);
  const net::Bytes nonce(24, 0x5A);
  auto config = test_config(dir, server.address());
  auto [seen, started] = run_within(io, [&]() -> asio::awaitable<std::tuple<Registration, EngineResult>> {
    // The && operator runs the server script and the engine start together on the same io_context
    // and waits for both, so their messages can interleave.
    co_return co_await (serve_registration(server, nonce) && start_engine(std::move(config)));
  }());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto engine = std::move(*started);

  EXPECT_EQ(engine->device_id(), "123456789");
  const PublicKey& key = engine->identity()->public_key();
  EXPECT_EQ(seen.hello.pub_key, net::Bytes(key.begin(), key.end()));
  // The engine has no ID yet, so its Register carries an empty one; the ack assigns "123456789".
  EXPECT_TRUE(seen.reg.device_id.empty());
  EXPECT_EQ(seen.reg.pub_key, net::Bytes(key.begin(), key.end()));
  ASSERT_EQ(seen.reg.signature.size(), 64u);
  // The signature must verify over the register transcript built from the nonce that was sent and
  // the engine's own key.
  EXPECT_TRUE(crypto::verify_signature(key, crypto::register_transcript(nonce, key), seen.reg.signature));
  EXPECT_EQ(seen.reg.kind, 2);
  EXPECT_EQ(seen.reg.version, "0.1.0");
  const auto port = engine->endpoint()->local_endpoint().port();
  EXPECT_EQ(seen.reg.local_endpoints,
            (std::vector<net::Endpoint>{{"192.0.2.44", port}, {"127.0.0.1", port}}));
  EXPECT_EQ(seen.first_keepalive, 1u);
  EXPECT_TRUE(engine->endpoint()->local_endpoint().address().is_v4());

  // A fresh engine: not hosting, no lockouts; without a run nothing is hosted
  // or parked, and a fresh run's state holds nothing but its password.
  EXPECT_FALSE(mark_hosting(*engine, true));
  // The first call on a fresh engine gave false and this one true: the result tells whether
  // hosting was already marked.
  EXPECT_TRUE(mark_hosting(*engine, true));
  EXPECT_EQ(engine->auth_failures().size(), 0u);
  // A default HostingHandle has no run, so ending a session and answering consent both report
  // false.
  HostingHandle no_run;
  EXPECT_FALSE(no_run.end_hosting_session());
  EXPECT_FALSE(no_run.answer_consent(std::nullopt));
  auto fresh = fresh_run(*engine);
  EXPECT_EQ(fresh->session_password(), "");
  EXPECT_EQ(fresh->writer(), nullptr);
  EXPECT_EQ(fresh->conn(), nullptr);
  EXPECT_FALSE(fresh->events().has_value());
  EXPECT_EQ(fresh->input_observer(), nullptr);
  EXPECT_FALSE(fresh->end_session());
  EXPECT_FALSE(fresh->consent().answer(std::nullopt));
  fresh->set_session_password("483920");
  EXPECT_EQ(fresh->session_password(), "483920");
  // start_engine wrote the identity seed into the data folder.
  EXPECT_TRUE(std::filesystem::exists(dir / "identity.seed"));

  // Releasing the engine closes its rendezvous connection at once.
  engine.reset();
  // Waits at most two seconds for the server side to see the close.
  auto closed = run_within(io, server.conn->closed(), std::chrono::seconds(2));
  EXPECT_TRUE(closed.by_peer);
  EXPECT_EQ(closed.reason, "engine released");
}

// One server behaviour after the hello per case; EndsAsTheServerAnswers pairs each with the
// engine's outcome.
enum class Answer { AckAtHello, RefuseAtHello, SecondChallenge, CloseAfterHello, EmptyDeviceId, Silence };

// Returns whether the script saw what it expected. Only AckAtHello checks a later frame; the other
// cases return true once they have written.
asio::awaitable<bool> answer_registration(ScriptedRendezvous& server, Answer answer) {
  co_await server.accept();
  co_await server.read();  // hello
  switch (answer) {
    case Answer::AckAtHello: {
      auto a = ack(true, "987654321");
      co_await server.write(std::move(a));
      // No Register follows: the next frame is the first keepalive.
      auto next = co_await server.read();
      // A device accepted at hello skips the challenge, so the engine goes straight to keepalives.
      co_return std::holds_alternative<net::Keepalive>(next.body);
    }
    case Answer::RefuseAtHello: {
      auto a = ack(false, "", "device banned");
      co_await server.write(std::move(a));
      co_return true;
    }
    case Answer::SecondChallenge: {
      auto c1 = challenge(net::Bytes(8, 1));
      auto c2 = challenge(net::Bytes(8, 2));
      co_await server.write(std::move(c1));
      // Reads the Register that answers the first challenge. The engine then refuses the second
      // challenge as an unexpected message.
      co_await server.read();
      co_await server.write(std::move(c2));
      co_return true;
    }
    case Answer::CloseAfterHello:
      // Ending the stream after the hello makes the start fail with "unexpected end of stream".
      co_await server.finish();
      co_return true;
    case Answer::EmptyDeviceId: {
      auto c = challenge(net::Bytes(8, 1));
      co_await server.write(std::move(c));
      co_await server.read();
      // An accepting ack with an empty device ID still starts the engine, and its device_id() is
      // then empty.
      auto a = ack(true, "");
      co_await server.write(std::move(a));
      co_return true;
    }
    case Answer::Silence: {
      // Frames without a body are no answer: the reader skips them.
      net::Bytes empty{0, 0, 0, 0};
      // Four zero bytes make a frame with no body. The engine keeps waiting and hits the 300 ms
      // registration timeout set in the case loop.
      co_await server.write_raw(std::move(empty));
      co_return true;
    }
  }
  co_return false;
}

TEST(StartEngine, EndsAsTheServerAnswers) {
  struct Case {
    Answer answer;
    std::string expected;  // the PC ID, or the error text
    bool ok;
  };
  const std::vector<Case> cases{
      {Answer::AckAtHello, "987654321", true},
      {Answer::RefuseAtHello, "rendezvous rejected the request: device banned", false},
      {Answer::SecondChallenge, "unexpected rendezvous message variant", false},
      {Answer::CloseAfterHello, "unexpected end of stream", false},
      {Answer::EmptyDeviceId, "", true},
      {Answer::Silence, "connection error: rendezvous registration timed out after 300ms", false},
  };
  for (const auto& c : cases) {
    // Tags each failure with the case's enum value.
    SCOPED_TRACE(static_cast<int>(c.answer));
    asio::io_context io;
    ScratchDir dir;
    ScriptedRendezvous server(io);
    auto config = test_config(dir, server.address());
    // Kept short so that the Silence case fails quickly; its error text quotes this value as
    // "300ms".
    config.tuning.registration_timeout = std::chrono::milliseconds(300);
    auto [script_ok, started] = run_within(io, [&]() -> asio::awaitable<std::tuple<bool, EngineResult>> {
      co_return co_await (answer_registration(server, c.answer) && start_engine(std::move(config)));
    }());
    EXPECT_TRUE(script_ok);
    if (c.ok) {
      ASSERT_TRUE(started.has_value()) << started.error().message();
      EXPECT_EQ((*started)->device_id(), c.expected);
    } else {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().message(), c.expected);
    }
  }
}

TEST(StartEngine, BindsTheFamilyOfTheRendezvousAddressAndReportsAnUnreachableServer) {
  asio::io_context io;
  ScratchDir dir;
  // The server listens on IPv6 loopback, so the engine must bind an IPv6 socket to reach it.
  ScriptedRendezvous server(io, testing::quick_transport(), "::1");
  auto v6_config = test_config(dir, server.address());
  auto [ignored, started] = run_within(io, [&]() -> asio::awaitable<std::tuple<bool, EngineResult>> {
    co_return co_await (answer_registration(server, Answer::AckAtHello) && start_engine(std::move(v6_config)));
  }());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_TRUE((*started)->endpoint()->local_endpoint().address().is_v6());

  // A bound UDP socket that never reads, so nothing answers the QUIC handshake and the start fails
  // after the 300 ms idle timeout.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto config = test_config(dir, silent.local_endpoint());
  config.tuning.transport.idle_timeout = std::chrono::milliseconds(300);
  auto failed = run_within(io, start_engine(std::move(config)));
  ASSERT_FALSE(failed.has_value());
  // rfind at position 0 checks only the prefix of the message, since the rest may vary.
  EXPECT_EQ(failed.error().message().rfind("connection error: ", 0), 0u) << failed.error().message();
}

TEST(StartEngine, WithoutAHomeADataFolderOthersCanWriteInTheTempFolderStopsTheStart) {
  asio::io_context io;
  ScratchDir dir;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto config = test_config(dir, silent.local_endpoint());  // TMPDIR is dir/tmp, no HOME
  // There is no data folder and no HOME in the test environment, so the engine must pick a folder
  // under TMPDIR (dir/tmp).
  config.data_dir.reset();
  config.tuning.transport.idle_timeout = std::chrono::milliseconds(300);
  const auto planted = dir / "tmp/brevane";
  std::filesystem::create_directories(planted);
  // Mode 0777 lets others write to the planted folder, and the start must refuse to use it.
  std::filesystem::permissions(planted, std::filesystem::perms(0777));
  auto failed = run_within(io, start_engine(std::move(config)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "cannot use " + planted.string() +
                                          " in the shared temp folder: others can write to it (remove it, or set HOME)");
  // The refusal comes before the identity seed is written.
  EXPECT_TRUE(std::filesystem::is_empty(planted)) << "no identity was written there";
}

// The hosted connection, as the host connection driver leaves it in the slot.
TEST(Engine, EndingTheHostedSessionClosesItsConnectionOnce) {
  asio::io_context io;
  ScratchDir dir;
  ScriptedRendezvous server(io);
  auto config = test_config(dir, server.address());
  auto [ignored, started] = run_within(io, [&]() -> asio::awaitable<std::tuple<bool, EngineResult>> {
    co_return co_await (answer_registration(server, Answer::AckAtHello) && start_engine(std::move(config)));
  }());
  ASSERT_TRUE(started.has_value());
  // A copy of the shared pointer, so the engine stays alive for the whole test.
  auto engine = *started;
  auto run = fresh_run(*engine);
  auto viewer = net::make_quic_endpoint(io.get_executor(),
                                        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                        testing::quick_transport());
  ASSERT_TRUE(viewer.has_value());
  const auto host_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                 engine->endpoint()->local_endpoint().port());
  // Dials the engine's endpoint from a separate viewer endpoint, accepts and handshakes the
  // inbound side, and stores it in the run as the hosted connection.
  auto dialed = run_within(io, [&]() -> asio::awaitable<std::shared_ptr<net::QuicConnection>> {
    auto c = co_await (*viewer)->connect(host_addr, "zelkapp");
    auto inbound = co_await engine->endpoint()->accept();
    // A failed dial, accept or handshake throws, which fails run_within.
    if (!c || !inbound || !co_await (*inbound)->handshake()) throw std::runtime_error("no connection");
    run->set_conn(*inbound);
    co_return *c;
  }());

  // The first end closes the connection and returns true; the second finds nothing left to end.
  EXPECT_TRUE(run->end_session());
  EXPECT_FALSE(run->end_session());
  auto closed = run_within(io, dialed->closed(), std::chrono::seconds(2));
  // The viewer sees the close with the host's reason text.
  EXPECT_EQ(closed.reason, "host ended session");
  // Drops the viewer's connection before closing its endpoint.
  dialed.reset();
  (*viewer)->close();
}

}  // namespace
}  // namespace zelk::core
