// Two real engines through the real rendezvous server on loopback: a viewer
// engine pairing with and connecting to a hosting engine, and whole sessions
// between them (video, input, chat, statistics, files, the end of a session).

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "host/host_test_support.hpp"
#include "rendezvous_process.hpp"
#include "zelk/core/engine.hpp"
#include "file_send.hpp"
#include "zelk/core/hosting_handle.hpp"
#include "zelk/core/viewer.hpp"
#include "zelk/core/viewer_pairing.hpp"
#include "zelk/base/testing/log_capture.hpp"
#include "zelk/base/testing/run_within.hpp"
#include "zelk/net/frame.hpp"
#include "zelk/net/relay.hpp"
#include "zelk/net/rendezvous_client.hpp"

namespace zelk::core {
namespace {

using namespace std::chrono_literals;
using zelk::testing::run_within;
using zelk::testing::settle;
using rendezvous::testing::RendezvousProcess;
using testing::ScratchDir;
using Kind = EngineError::Kind;

constexpr std::string_view kPassword = "483920";

// The outcome of a connect or pairing, in a form gtest can look at.
struct Attempt {
  std::shared_ptr<ViewerSession> session;
  std::optional<PinnedHost> pinned;
  std::optional<EngineError> engine_error;
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }
  Kind kind() const { return engine_error ? engine_error->kind : Kind::Net; }
  std::string code() const { return engine_error ? engine_error->code : std::string(); }
};

template <class T>
void fill_error(Attempt& a, const zelk::Result<T>& r) {
  if (r) return;
  a.error = r.error().message();
  if (const auto* e = r.error().template as<EngineError>()) a.engine_error = *e;
}

asio::awaitable<Attempt> connecting(std::shared_ptr<Engine> viewer, std::string host_id, std::string password,
                                    ViewerOptions options) {
  auto r = co_await connect(std::move(viewer), std::move(host_id), std::move(password), options);
  Attempt a;
  fill_error(a, r);
  if (r) a.session = *r;
  co_return a;
}

asio::awaitable<Attempt> pairing(std::shared_ptr<Engine> viewer, std::string host_id, std::string code,
                                 std::string name) {
  auto r = co_await pair(std::move(viewer), std::move(host_id), std::move(code), std::move(name));
  Attempt a;
  fill_error(a, r);
  if (r) a.pinned = *r;
  co_return a;
}

asio::awaitable<std::string> error_text(asio::awaitable<zelk::Result<void>> op) {
  auto r = co_await std::move(op);
  co_return r ? std::string() : r.error().message();
}

asio::awaitable<std::string> command_text(std::shared_ptr<ViewerSession> s, SessionCommand c) {
  auto r = co_await s->run(std::move(c));
  co_return r ? std::string() : r.error().message();
}

class EngineSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RendezvousProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  ~EngineSessionTest() override {
    if (session) zelk::testing::finish_within(io, command_text(session, command::Disconnect{}), 10s, "the disconnect");
    session.reset();
    run.stop();
    host.reset();
    viewer.reset();
    settle(io, 50ms);
  }

  std::shared_ptr<Engine> start(const ScratchDir& dir, Role role, bool personal, std::string name) {
    // No LAN interfaces of their own: the engines meet on loopback at once,
    // unless every one is sent through the server's relay.
    std::map<std::string, std::string> env{{"HOME", dir.path().string()}};
    if (via_relay) env["ZELK_PEER_PATH"] = "relay";
    const RendezvousProcess& server = own_server ? *own_server : *server_;
    auto config = testing::test_config(dir, server.rendezvous_address(), std::move(env), {});
    if (idle_timeout) config.tuning.transport.idle_timeout = *idle_timeout;
    config.role = role;
    config.personal = personal;
    config.display_name = std::move(name);
    auto started = run_within(io, start_engine(std::move(config)), 20s);
    if (!started) throw std::runtime_error("engine did not start: " + started.error().message());
    return *started;
  }

  std::chrono::milliseconds consent_wait = 300ms;
  bool via_relay = false;
  // A server of the test's own (its options), instead of the suite's.
  std::unique_ptr<RendezvousProcess> own_server;
  // Every engine's, when a test must not see a connection end at its idle timeout.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // How long a step may take: a command, or the next event of either side.
  std::chrono::milliseconds step_limit = 10s;

  void engines(bool host_personal, bool hosting_flag, bool viewer_personal = false) {
    host = start(host_dir, Role::Host, host_personal, "Front desk");
    viewer = start(viewer_dir, Role::Viewer, viewer_personal, "Dana's laptop");
    mark_hosting(*host, hosting_flag);
    options.media = media.factory();
    options.timings.consent_wait = consent_wait;
    options.timings.close_wait = 1s;
    options.timings.frame_interval = 10ms;
    run = start_hosting_run(host, std::string(kPassword), options);
    host_events = std::move(*run.take_events());
  }

  // A viewer operation running while the test handles the host's events.
  template <class T>
  struct Later {
    asio::io_context* io;
    std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
    T get() {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!*value && std::chrono::steady_clock::now() < deadline) io->run_one_for(20ms);
      if (!*value) throw std::runtime_error("the viewer operation did not finish");
      return std::move(**value);
    }
  };
  template <class T>
  Later<T> later(asio::awaitable<T> op) {
    Later<T> l{&io};
    asio::co_spawn(io, std::move(op), [value = l.value](std::exception_ptr, T v) { *value = std::move(v); });
    return l;
  }

  Later<Attempt> start_connect(std::string password = std::string(kPassword)) {
    return later(connecting(viewer, host->device_id(), std::move(password), viewer_options));
  }
  Attempt connect_now(std::string password = std::string(kPassword)) { return start_connect(std::move(password)).get(); }
  Attempt pair_now(std::string code, std::string name = "Front desk PC") {
    return later(pairing(viewer, host->device_id(), std::move(code), std::move(name))).get();
  }
  std::string pairing_code() {
    auto p = host->trust()->begin_pairing();
    if (!p) throw std::runtime_error("no pairing code");
    return p->code;
  }

  // A connected session with its events taken and Authenticated consumed.
  void open_session() {
    Attempt a = connect_now();
    if (!a.ok()) throw std::runtime_error("connect failed: " + a.error);
    session = a.session;
    viewer_events = std::move(*session->take_events());
    if (!std::holds_alternative<event::Authenticated>(next_viewer())) throw std::runtime_error("not Authenticated");
  }
  std::string command(SessionCommand c) { return run_within(io, command_text(session, std::move(c)), 2 * step_limit); }

  SessionEvent next_viewer() { return run_within(io, testing::next_non_stats(viewer_events, step_limit), step_limit + 5s); }
  SessionEvent next_host() { return run_within(io, testing::next_non_stats(host_events, step_limit), step_limit + 5s); }
  template <class E>
  E expect_host() {
    for (;;) {
      SessionEvent e = next_host();
      if (std::holds_alternative<E>(e)) return std::get<E>(e);
      // What each connection brings along (and the alerts of earlier failed
      // attempts) may come first.
      const bool along = std::holds_alternative<event::IncomingConnect>(e) ||
                         std::holds_alternative<event::Authenticated>(e) ||
                         std::holds_alternative<event::SecurityAlert>(e) || std::holds_alternative<event::Error>(e) ||
                         std::holds_alternative<event::FileProgress>(e);
      if (!along) throw std::runtime_error("unexpected host event " + debug_string(e));
    }
  }
  template <class E>
  E expect_viewer(std::function<bool(const E&)> until = {}) {
    for (int i = 0; i < 2000; ++i) {
      SessionEvent e = next_viewer();
      if (auto* got = std::get_if<E>(&e); got && (!until || until(*got))) return *got;
      const bool along = std::holds_alternative<event::VideoFrame>(e) || std::holds_alternative<event::FileProgress>(e);
      if (!until && !along) {
        throw std::runtime_error("unexpected viewer event " + debug_string(e));
      }
    }
    throw std::runtime_error("the awaited viewer event never came");
  }

  static RendezvousProcess* server_;
  asio::io_context io;
  ScratchDir host_dir, viewer_dir;
  testing::TestMedia media;
  HostOptions options;
  ViewerOptions viewer_options;
  std::shared_ptr<Engine> host, viewer;
  HostingHandle run;
  EventReceiver host_events;
  std::shared_ptr<ViewerSession> session;
  EventReceiver viewer_events;
};

RendezvousProcess* EngineSessionTest::server_ = nullptr;

TEST_F(EngineSessionTest, PairingPinsTheHostOnOneSideAndRecordsTheViewerOnTheOther) {
  engines(/*host_personal=*/true, /*hosting_flag=*/true);
  const std::string code = pairing_code();
  // Typed in two groups: only the digits count.
  Attempt paired = pair_now(code.substr(0, 4) + "-" + code.substr(4), "  Front desk PC ");
  ASSERT_TRUE(paired.ok()) << paired.error;
  EXPECT_EQ(paired.pinned->device_id, host->device_id());
  EXPECT_EQ(paired.pinned->key, host->identity()->public_key());
  EXPECT_EQ(paired.pinned->name, "Front desk PC");
  EXPECT_EQ(viewer->trust()->find_pinned_host(host->device_id()), paired.pinned);

  EXPECT_EQ(expect_host<event::Paired>().name, "Dana's laptop");
  auto device = host->trust()->find_paired_device(viewer->identity()->public_key());
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "Dana's laptop");

  // The personal host now admits the paired viewer with its password, at once.
  Attempt session_attempt = connect_now();
  ASSERT_TRUE(session_attempt.ok()) << session_attempt.error;
  EXPECT_TRUE(session_attempt.session->permissions().view);
}

TEST_F(EngineSessionTest, TheHostJudgesEveryPairingCode) {
  engines(/*host_personal=*/true, /*hosting_flag=*/true);
  auto refused = [&](const Attempt& a, const char* what) {
    EXPECT_EQ(a.kind(), Kind::Rejected) << what << ": " << a.error;
    EXPECT_EQ(a.code(), "no_pairing") << what;
    EXPECT_EQ(a.error, "no pairing is in progress on that PC (or the code expired)") << what;
  };
  refused(pair_now("12345678"), "no code active");

  // Two wrong guesses leave the third attempt to the right code.
  std::string code = pairing_code();
  const std::string wrong = code == "00000000" ? "11111111" : "00000000";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pair_now(wrong).kind(), Kind::AuthFailed);
  EXPECT_TRUE(pair_now(code).ok());

  // Three wrong guesses use the code up.
  code = pairing_code();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pair_now(wrong).kind(), Kind::AuthFailed);
  refused(pair_now(code), "attempts used up");

  // Withdrawn by the person at the host.
  code = pairing_code();
  ASSERT_TRUE(host->trust()->clear_pairing());
  refused(pair_now(code), "withdrawn");

  // Expired: issued more than 300 s ago.
  TrustStore::Options earlier;
  earlier.clock = [] { return unix_now() - 301; };
  TrustStore past(host->trust()->path().parent_path(), earlier);
  auto stale = past.begin_pairing();
  ASSERT_TRUE(stale);
  refused(pair_now(stale->code), "expired");
}

TEST_F(EngineSessionTest, ConnectProvesThePasswordAndExpectsThePinnedKey) {
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  Attempt wrong = connect_now("000000");
  EXPECT_EQ(wrong.kind(), Kind::AuthFailed) << wrong.error;
  EXPECT_EQ(wrong.error, "authentication failed: key confirmation mismatch (wrong password?)");

  Attempt right = connect_now();
  ASSERT_TRUE(right.ok()) << right.error;
  EXPECT_EQ(right.session->permissions(), kDefaultHostPermissions);
  right.session.reset();

  // A pin that is not this host's key: the right password does not help.
  PublicKey other = host->identity()->public_key();
  other[0] ^= 0xff;
  ASSERT_TRUE(viewer->trust()->pin_host(host->device_id(), other, "old PC"));
  Attempt mismatch = connect_now();
  EXPECT_EQ(mismatch.kind(), Kind::HostKeyMismatch) << mismatch.error;
}

// A viewer that quits as soon as it learns its password was wrong: nothing
// leaves its engine from the moment the failure is reported.
asio::awaitable<Attempt> guess_and_quit(std::shared_ptr<Engine> viewer, std::string host_id) {
  auto r = co_await connect(viewer, std::move(host_id), "000000", ViewerOptions{});
  viewer->endpoint()->drop_all_datagrams_for_testing(true);
  Attempt a;
  fill_error(a, r);
  co_return a;
}

// Viewers that ask at once with a wrong password, each gone the moment it is
// told so: the host still ends each attempt on that viewer's close, never on
// its own wait for the key confirmation (made far longer here than the
// bound below, and so is the connections' idle timeout). A viewer that another one
// passed in line is refused otherwise, and costs the host no attempt.
TEST_F(EngineSessionTest, TheHostEndsEachWrongPasswordAttemptAsItsViewerQuits) {
  options.timings.auth_message_wait = 120s;
  idle_timeout = 120s;
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  constexpr int kViewers = 3;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::vector<ScratchDir> dirs(kViewers);
    std::vector<Later<Attempt>> attempts;
    for (auto& dir : dirs) {
      auto v = start(dir, Role::Viewer, false, "Guesser");
      attempts.push_back(later(asio::co_spawn(v->executor(), guess_and_quit(v, host->device_id()), asio::use_awaitable)));
    }
    int guessed = 0;
    for (auto& a : attempts) guessed += a.get().kind() == Kind::AuthFailed ? 1 : 0;
    EXPECT_GE(guessed, 1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int ended = 0;
    while (ended < guessed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto e = run_within(io, zelk::with_timeout(host_events.recv(), left), left + 5s);
      if (!e || !*e) break;
      if (auto* error = std::get_if<event::Error>(&**e); error && error->text.find("key confirmation") != std::string::npos) {
        EXPECT_EQ(error->text, "session error: authentication failed: key confirmation mismatch (wrong password?)");
        ++ended;
      }
    }
    ASSERT_EQ(ended, guessed) << "an attempt outlived its viewer";
  }
}

// Viewers who ask at once through the relay wait there for their turn, as
// they would at the host's door, and each is served once the one before it
// has left: none is refused for want of room at the relay, though it gives
// one device far fewer sessions than there are viewers here.
TEST_F(EngineSessionTest, ViewersAskingAtOnceThroughTheRelayAreServedOneAfterAnother) {
  via_relay = true;
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  constexpr int kViewers = 6;
  std::vector<ScratchDir> dirs(kViewers);
  std::vector<Later<Attempt>> attempts;
  for (auto& dir : dirs) {
    auto v = start(dir, Role::Viewer, false, "Technician");
    attempts.push_back(later(connecting(v, host->device_id(), std::string(kPassword), viewer_options)));
  }
  std::vector<std::string> outcomes(kViewers);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (int answered = 0; answered < kViewers && std::chrono::steady_clock::now() < deadline;) {
    io.run_one_for(20ms);
    for (int i = 0; i < kViewers; ++i) {
      if (!outcomes[i].empty() || !*attempts[i].value) continue;
      Attempt a = std::move(**attempts[i].value);
      outcomes[i] = a.ok() ? "in" : a.error;
      ++answered;
      // Leaves at once, so the host can take the next.
      if (a.session) run_within(io, command_text(a.session, command::Disconnect{}), 10s);
    }
  }
  EXPECT_EQ(std::ranges::count(outcomes, std::string("in")), kViewers) << fmt::format("{}", outcomes);
}

// A viewer the relay cannot take is told so, not merely that its stream
// closed: here another device's leg holds the one place its network has.
TEST_F(EngineSessionTest, AViewerTheRelayHasNoRoomForIsToldWhy) {
  rendezvous::testing::RendezvousOptions room_for_one;
  room_for_one.extra_args = {"--relay-waiting-per-network", "1"};
  own_server = std::make_unique<RendezvousProcess>(room_for_one);
  via_relay = true;
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  // The other device waits at the relay for a PC that never comes.
  ScratchDir idle_dir, other_dir;
  auto idle_pc = start(idle_dir, Role::Host, false, "Idle PC");
  auto other = start(other_dir, Role::Viewer, false, "Other");
  const auto brokered = testing::ask_server(io, *other, idle_pc->device_id());
  ASSERT_TRUE(brokered && brokered->relay);
  auto leg = run_within(io, other->executor(), net::connect_relay(other->endpoint(), *brokered->relay), 10s);
  ASSERT_TRUE(leg.has_value()) << leg.error().message();

  Attempt a = connect_now();
  EXPECT_EQ(a.kind(), Kind::RelayRefused) << a.error;
  EXPECT_EQ(a.error, "the relay is busy; try again shortly");
  (*leg)->close(0, "done");
}

// A viewer that reached the host while another one is in session waits at
// its door; when its patience runs out it is told the PC is busy, not that it
// could not be reached. Once the session ends it is served.
TEST_F(EngineSessionTest, AViewerHeldAtABusyHostsDoorIsToldThePCIsInAnotherSession) {
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  open_session();
  ScratchDir second_dir;
  auto second = start(second_dir, Role::Viewer, false, "Second");
  ViewerOptions impatient = viewer_options;
  impatient.connect_limit = 2s;
  Attempt held = later(connecting(second, host->device_id(), std::string(kPassword), impatient)).get();
  EXPECT_EQ(held.kind(), Kind::HostBusy) << held.error;
  EXPECT_EQ(held.error, "that PC is in another session; try again when it ends");
  ASSERT_EQ(command(command::Disconnect{}), "");
  session.reset();
  Attempt served = later(connecting(second, host->device_id(), std::string(kPassword), impatient)).get();
  EXPECT_TRUE(served.ok()) << served.error;
}

TEST_F(EngineSessionTest, APersonalHostAdmitsPairedDevicesAndLocksOutGuessers) {
  engines(/*host_personal=*/true, /*hosting_flag=*/true);
  Attempt stranger = connect_now();
  EXPECT_EQ(stranger.kind(), Kind::Rejected);
  EXPECT_EQ(stranger.code(), "not_paired");

  ASSERT_TRUE(pair_now(pairing_code()).ok());
  for (int i = 0; i < 5; ++i) {
    Attempt guess = connect_now("000000");
    EXPECT_EQ(guess.kind(), Kind::AuthFailed) << i << ": " << guess.error;
  }
  // Locked out, even with the right password.
  Attempt locked = connect_now();
  EXPECT_EQ(locked.kind(), Kind::Rejected);
  EXPECT_EQ(locked.code(), "locked_out");
  EXPECT_EQ(locked.error, "too many wrong passwords; try again in 15 minutes");
}

TEST_F(EngineSessionTest, APersonalViewerOnlyDialsPinnedHosts) {
  engines(/*host_personal=*/false, /*hosting_flag=*/false, /*viewer_personal=*/true);
  Attempt a = connect_now();
  EXPECT_EQ(a.kind(), Kind::NotPairedLocally);
  EXPECT_EQ(a.error, "this device is not paired with that PC yet; pair it first");
  // Nothing reached the host.
  settle(io, 100ms);
  EXPECT_EQ(host_events.size(), 0u);
}

TEST_F(EngineSessionTest, ConsentAdmitsWithTheChosenFlagsOrDeclines) {
  engines(/*host_personal=*/false, /*hosting_flag=*/true);

  // Allowed to watch only: the viewer's input never reaches the host.
  auto allowed = start_connect();
  EXPECT_EQ(expect_host<event::ConsentRequested>().from, "Dana's laptop");
  const net::Permissions view_only{.view = true};
  EXPECT_TRUE(run.answer_consent(ConsentDecision(view_only)));
  Attempt a = allowed.get();
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(a.session->permissions(), view_only);
  session = a.session;
  viewer_events = std::move(*session->take_events());
  EXPECT_EQ(std::get<event::Authenticated>(next_viewer()).perms, view_only);
  for (std::uint32_t k = 4; k < 8; ++k) {
    session->submit(command::Control{net::InputEvent{net::KeyEvent{k, true, 0}}});
  }
  ASSERT_EQ(command(command::Chat{"can you see me?"}), "");
  EXPECT_EQ(expect_host<event::Chat>().message.text, "can you see me?");  // after the input, in order
  EXPECT_EQ(media.input->size(), 0u);
  ASSERT_EQ(command(command::Disconnect{}), "");
  session.reset();
  expect_host<event::Ended>();

  // Declined by the person at the host.
  auto declined = start_connect();
  expect_host<event::ConsentRequested>();
  EXPECT_TRUE(run.answer_consent(std::nullopt));
  Attempt d = declined.get();
  EXPECT_EQ(d.kind(), Kind::Rejected);
  EXPECT_EQ(d.code(), "declined");
  EXPECT_EQ(d.error, "declined by the host");

  // Nobody answers: declined when the wait is over.
  Attempt u = connect_now();
  EXPECT_EQ(u.code(), "declined") << u.error;
  EXPECT_FALSE(run.answer_consent(ConsentDecision(view_only))) << "nobody waits any more";
}

TEST_F(EngineSessionTest, AConnectThatOutlastsItsBoundFailsAsNoLink) {
  // The viewer's bound ends while the host still waits for consent; both are
  // long enough for a loaded machine to get that far.
  consent_wait = 4s;
  engines(/*host_personal=*/false, /*hosting_flag=*/true);
  viewer_options.connect_limit = 2s;
  Attempt a = connect_now();
  EXPECT_EQ(a.kind(), Kind::NoPeerLink) << a.error;
  EXPECT_EQ(a.error, "could not establish a peer link to " + host->device_id() + " within 2s");
  expect_host<event::ConsentRequested>();
  // The host's own wait ends in its time; its verdict finds the link gone.
  SessionEvent after = next_host();
  ASSERT_TRUE(std::holds_alternative<event::Error>(after)) << debug_string(after);
}

TEST_F(EngineSessionTest, ASessionCarriesVideoInputChatAndStatistics) {
  media.screen->monitors = {{0, 8, 4, true, 0, 0}, {1, 6, 2, false, 1920, 0}};
  viewer_options.stats_period = 100ms;
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  open_session();
  EXPECT_EQ(expect_host<event::Authenticated>().perms, kDefaultHostPermissions);

  // The host's screen, converted to RGBA.
  auto frame = expect_viewer<event::VideoFrame>().frame;
  EXPECT_EQ(frame.width, 8u);
  EXPECT_EQ(frame.height, 4u);
  EXPECT_EQ(frame.rgba.size(), 8u * 4 * 4);
  EXPECT_EQ(frame.rgba[0], 0x10);

  // The second monitor and a faster preset.
  ASSERT_EQ(command(command::Control{net::SelectMonitor{1}}), "");
  ASSERT_EQ(command(command::Control{net::Quality{1}}), "");
  frame = expect_viewer<event::VideoFrame>([](const event::VideoFrame& f) { return f.frame.width == 6; }).frame;
  EXPECT_EQ(frame.height, 2u);
  EXPECT_EQ(frame.rgba[0], 0x11);

  // Input, issued without waiting, arrives in order.
  std::vector<net::InputEvent> input;
  for (std::uint32_t i = 0; i < 30; ++i) {
    input.push_back(i % 3 == 0 ? net::InputEvent{net::MouseMove{i / 30.0, 0.5}} : net::InputEvent{net::KeyEvent{i, i % 2 == 0, 0}});
    session->submit(command::Control{input.back()});
  }
  // Chat both ways, after the input.
  ASSERT_EQ(command(command::Chat{"hello host"}), "");
  const ChatMessage heard = expect_host<event::Chat>().message;
  EXPECT_EQ(heard.text, "hello host");
  EXPECT_FALSE(heard.from_me);
  {
    std::lock_guard lock(media.input->mu);
    ASSERT_EQ(media.input->events.size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i) EXPECT_EQ(media.input->events[i].first, input[i]) << i;
  }
  const ChatMessage echo = expect_viewer<event::Chat>([](const event::Chat& c) { return c.message.from_me; }).message;
  EXPECT_EQ(echo.id, heard.id);
  EXPECT_EQ(echo.ts, heard.ts);
  auto sent = run_within(io, run.host_send_chat("hello viewer"), 5s);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  const ChatMessage line = expect_viewer<event::Chat>([](const event::Chat& c) { return !c.message.from_me; }).message;
  EXPECT_EQ(line.text, "hello viewer");
  EXPECT_EQ(line.id, sent->id);
  EXPECT_TRUE(line.id.starts_with("h"));

  // Statistics: frames flow, and the quality preset reached the encoder.
  SessionStats stats{};
  for (int i = 0; i < 200 && stats.fps == 0.0f; ++i) {
    SessionEvent e = run_within(io, testing::next_event(viewer_events, 5s), 10s);
    if (auto* s = std::get_if<event::Stats>(&e)) stats = s->stats;
  }
  EXPECT_GT(stats.fps, 0.0f);
  EXPECT_GT(stats.bitrate_kbps, 0u);
  std::lock_guard lock(media.encoders->mu);
  EXPECT_NE(std::find(media.encoders->bitrates.begin(), media.encoders->bitrates.end(), 1'500'000u),
            media.encoders->bitrates.end());
}

TEST_F(EngineSessionTest, EitherSideEndsTheSession) {
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  open_session();
  expect_host<event::Authenticated>();
  EXPECT_TRUE(run.end_hosting_session());
  EXPECT_EQ(expect_viewer<event::Ended>().reason, "host ended session");
  EXPECT_FALSE(command(command::Chat{"still there?"}).empty()) << "the session is over";
  expect_host<event::Ended>();

  open_session();
  expect_host<event::Authenticated>();
  ASSERT_EQ(command(command::Disconnect{}), "");
  EXPECT_EQ(expect_host<event::Ended>().reason, "viewer ended session: viewer disconnected");
  session.reset();
}

TEST_F(EngineSessionTest, NothingSentBeforeEitherSideEndsTheSessionIsLost) {
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  open_session();
  expect_host<event::Authenticated>();

  // The viewer disconnects as soon as its file is reported sent.
  std::string content(8'000'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 5000);
  testing::write_file(viewer_dir / "out/backup.tar", content);
  ASSERT_EQ(command(command::SendFile{(viewer_dir / "out/backup.tar").string()}), "");
  EXPECT_EQ(expect_viewer<event::FileDone>().direction, TransferDirection::Outgoing);
  ASSERT_EQ(command(command::Disconnect{}), "");
  EXPECT_EQ(testing::read_file(expect_host<event::FileDone>().path), content);
  EXPECT_EQ(expect_host<event::Ended>().reason, "viewer ended session: viewer disconnected");
  session.reset();

  // The host ends the session right after a long chat line.
  open_session();
  expect_host<event::Authenticated>();
  const std::string line(2'000'000, 'l');
  ASSERT_TRUE(run_within(io, run.host_send_chat(line), 5s).has_value());
  EXPECT_TRUE(run.end_hosting_session());
  EXPECT_EQ(expect_viewer<event::Chat>().message.text, line);
  EXPECT_EQ(expect_viewer<event::Ended>().reason, "host ended session");
  EXPECT_EQ(expect_host<event::Ended>().reason, "host ended session");
}

TEST_F(EngineSessionTest, ARefusedFileFailsAtItsSenderWithTheReceiversReason) {
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  open_session();
  expect_host<event::Authenticated>();
  // Neither side can make its download folder: a file stands where it goes.
  testing::write_file(host_dir / "Downloads", "not a folder");
  testing::write_file(viewer_dir / "Downloads", "not a folder");
  testing::write_file(viewer_dir / "out/plan.pdf", std::string(1000, 'p'));
  testing::write_file(host_dir / "out/minutes.txt", std::string(1000, 'm'));

  ASSERT_EQ(command(command::SendFile{(viewer_dir / "out/plan.pdf").string()}), "");
  const auto rejected_by_host = expect_host<event::FileFailed>();
  EXPECT_TRUE(rejected_by_host.error.starts_with("file offer rejected: i/o error: ")) << rejected_by_host.error;
  const auto sent_by_viewer = expect_viewer<event::FileFailed>();
  EXPECT_EQ(sent_by_viewer.direction, TransferDirection::Outgoing);
  EXPECT_EQ(sent_by_viewer.transfer_id, rejected_by_host.transfer_id);
  EXPECT_EQ("file offer rejected: " + sent_by_viewer.error, rejected_by_host.error);

  ASSERT_EQ(run_within(io, error_text(run.host_send_file((host_dir / "out/minutes.txt").string())), 10s), "");
  const auto rejected_by_viewer = expect_viewer<event::FileFailed>();
  EXPECT_EQ(rejected_by_viewer.direction, TransferDirection::Incoming);
  const auto sent_by_host = expect_host<event::FileFailed>();
  EXPECT_EQ(sent_by_host.direction, TransferDirection::Outgoing);
  EXPECT_EQ("file offer rejected: " + sent_by_host.error, rejected_by_viewer.error);

  // No FileDone and no other file event follows on either side.
  ASSERT_EQ(command(command::Chat{"did it arrive?"}), "");
  EXPECT_EQ(expect_host<event::Chat>().message.text, "did it arrive?");
  EXPECT_TRUE(expect_viewer<event::Chat>().message.from_me);
}

TEST_F(EngineSessionTest, FilesMoveBothWaysAndArriveWhole) {
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  open_session();
  expect_host<event::Authenticated>();

  std::string content(700'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 3000);
  testing::write_file(viewer_dir / "out/plan.pdf", content);
  testing::write_file(host_dir / "out/minutes.txt", content.substr(0, 1000));

  // Viewer to host.
  ASSERT_EQ(command(command::SendFile{(viewer_dir / "out/plan.pdf").string()}), "");
  const auto sent = expect_viewer<event::FileDone>();
  EXPECT_EQ(sent.direction, TransferDirection::Outgoing);
  EXPECT_EQ(sent.path, (viewer_dir / "out/plan.pdf").string());
  const auto stored = expect_host<event::FileDone>();
  EXPECT_EQ(stored.direction, TransferDirection::Incoming);
  EXPECT_EQ(stored.path, (host_dir / "Downloads/ZelkApp/plan.pdf").string());
  EXPECT_EQ(testing::read_file(stored.path), content);

  // Host to viewer.
  auto started = run_within(io, error_text(run.host_send_file((host_dir / "out/minutes.txt").string())), 10s);
  ASSERT_EQ(started, "");
  const auto received = expect_viewer<event::FileDone>(
      [](const event::FileDone& d) { return d.direction == TransferDirection::Incoming; });
  EXPECT_EQ(received.path, (viewer_dir / "Downloads/ZelkApp/minutes.txt").string());
  EXPECT_EQ(testing::read_file(received.path), content.substr(0, 1000));
  EXPECT_EQ(expect_host<event::FileDone>().direction, TransferDirection::Outgoing);
}

TEST_F(EngineSessionTest, ABrokenTransferFailsOnBothSides) {
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  open_session();
  expect_host<event::Authenticated>();

  // A file that cannot be opened never leaves.
  const std::string missing = command(command::SendFile{(viewer_dir / "nope.bin").string()});
  EXPECT_TRUE(missing.starts_with("i/o error: ")) << missing;
  auto failed = expect_viewer<event::FileFailed>();
  EXPECT_EQ(failed.error, "cannot open file: " + missing);

  // A file that loses its content while it is sent fails at both ends.
  const auto path = viewer_dir / "growing.log";
  testing::write_file(path, std::string(3'000'000, 'g'));
  ASSERT_EQ(command(command::SendFile{path.string()}), "");
  std::filesystem::resize_file(path, 0);
  failed = expect_viewer<event::FileFailed>([](const event::FileFailed& f) { return !f.transfer_id.empty(); });
  EXPECT_TRUE(failed.error.starts_with("i/o error: ")) << failed.error;
  EXPECT_EQ(failed.direction, TransferDirection::Outgoing);
  auto heard = expect_host<event::FileFailed>();
  EXPECT_EQ(heard.transfer_id, failed.transfer_id);
  EXPECT_EQ(heard.error, "peer file error: " + failed.error);
  EXPECT_FALSE(std::filesystem::exists(host_dir / "Downloads/ZelkApp/growing.log"));
}

TEST_F(EngineSessionTest, WithoutTheFilesPermissionAFileFailsAndNothingIsWritten) {
  options.permissions = net::Permissions{.view = true};
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  open_session();
  expect_host<event::Authenticated>();
  testing::write_file(viewer_dir / "out/plan.pdf", std::string(1000, 'p'));

  EXPECT_EQ(command(command::SendFile{(viewer_dir / "out/plan.pdf").string()}), kFilesNotPermitted);
  const auto failed = expect_viewer<event::FileFailed>();
  EXPECT_EQ(failed.name, "plan.pdf");
  EXPECT_EQ(failed.error, kFilesNotPermitted);
  EXPECT_EQ(failed.direction, TransferDirection::Outgoing);

  // The session goes on, and the host saw no file at all (a file event
  // before the chat would fail expect_host).
  ASSERT_EQ(command(command::Chat{"did it arrive?"}), "");
  EXPECT_EQ(expect_host<event::Chat>().message.text, "did it arrive?");
  EXPECT_FALSE(std::filesystem::exists(host_dir / "Downloads/ZelkApp/plan.pdf"));
  EXPECT_FALSE(std::filesystem::exists(host_dir / "Downloads/ZelkApp/plan.pdf.part"));
}

TEST_F(EngineSessionTest, AChatLineTooLargeForOneFrameIsRefusedAtTheCallAndTheSessionGoesOn) {
  // Four lines of nearly 16 MiB cross: on a slow, loaded machine each takes
  // seconds to seal and check, while neither end reads its packets.
  idle_timeout = 120s;
  step_limit = 60s;
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  open_session();
  expect_host<event::Authenticated>();
  const std::string huge(net::MAX_FRAME_LEN, 'x');
  const std::string fits(net::MAX_FRAME_LEN - 64, 'y');
  auto large_for_one_frame = [](const std::string& error) {
    return error.starts_with("chat message too large for one frame: ") && error.ends_with(")");
  };

  // The viewer's line.
  const std::string refused = command(command::Chat{huge});
  EXPECT_TRUE(large_for_one_frame(refused)) << refused.substr(0, 200);
  ASSERT_EQ(command(command::Chat{fits}), "");
  EXPECT_EQ(expect_host<event::Chat>().message.text.size(), fits.size());
  EXPECT_EQ(expect_viewer<event::Chat>().message.text.size(), fits.size());  // its echo; none for the refused one

  // The host's line.
  auto host_refused = run_within(io, run.host_send_chat(huge), step_limit);
  ASSERT_FALSE(host_refused.has_value());
  EXPECT_TRUE(large_for_one_frame(host_refused.error().message())) << host_refused.error().message();
  ASSERT_TRUE(run_within(io, run.host_send_chat(fits), step_limit).has_value());
  EXPECT_EQ(expect_viewer<event::Chat>().message.text.size(), fits.size());

  // Both ends still talk.
  ASSERT_EQ(command(command::Chat{"still here"}), "");
  EXPECT_EQ(expect_host<event::Chat>().message.text, "still here");
}

TEST_F(EngineSessionTest, EventsNobodyTakesNeverHoldTheSessionUp) {
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  Attempt a = connect_now();
  ASSERT_TRUE(a.ok()) << a.error;
  session = a.session;
  expect_host<event::Authenticated>();
  log::testing::LogCapture log;

  // More echoes than the channel holds, with nobody taking the session's events.
  constexpr int kLines = 300;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = "line " + std::to_string(i);
    ASSERT_EQ(command(command::Chat{line}), "") << line;
    ASSERT_EQ(expect_host<event::Chat>().message.text, line);
  }

  // A stream taken now starts with the newest events, in order, up to the last line.
  viewer_events = std::move(*session->take_events());
  EXPECT_FALSE(session->take_events().has_value());
  std::vector<int> echoed;
  while (echoed.empty() || echoed.back() != kLines - 1) {
    SessionEvent e = next_viewer();
    if (auto* chat = std::get_if<event::Chat>(&e)) echoed.push_back(std::stoi(chat->message.text.substr(5)));
  }
  ASSERT_GE(echoed.front(), kLines - static_cast<int>(kEventChannelCapacity));
  for (std::size_t i = 1; i < echoed.size(); ++i) EXPECT_EQ(echoed[i], echoed[i - 1] + 1);
  EXPECT_EQ(log.count("dropped the oldest session events before the event stream was taken"), 1) << log.text();
}

TEST_F(EngineSessionTest, AFileKeepsItsLongNameAndANameThatReordersItselfIsRefused) {
  engines(/*host_personal=*/false, /*hosting_flag=*/false);
  open_session();
  expect_host<event::Authenticated>();
  const auto downloads = host_dir / "Downloads/ZelkApp";

  for (const std::string& name : {std::string(247, 'q') + ".pdf", std::string(251, 'r') + ".pdf"}) {
    SCOPED_TRACE(name.size());
    testing::write_file(viewer_dir / "out" / name, "quarterly numbers");
    ASSERT_EQ(command(command::SendFile{(viewer_dir / "out" / name).string()}), "");
    const auto stored = expect_host<event::FileDone>();
    EXPECT_EQ(stored.path, (downloads / name).string());
    EXPECT_EQ(testing::read_file(downloads / name), "quarterly numbers");
    EXPECT_EQ(expect_viewer<event::FileDone>().direction, TransferDirection::Outgoing);
  }

  // Shown as "invoiceexe.txt", but an executable.
  const std::string disguised = "invoice\xE2\x80\xAEtxt.exe";
  testing::write_file(viewer_dir / "out" / disguised, "MZ");
  ASSERT_EQ(command(command::SendFile{(viewer_dir / "out" / disguised).string()}), "");
  const auto refused = expect_host<event::FileFailed>();
  EXPECT_EQ(refused.error, "file offer rejected: offer had no file name");
  EXPECT_EQ(expect_viewer<event::FileFailed>().error, "offer had no file name");
  EXPECT_FALSE(std::filesystem::exists(downloads / disguised));
}

}  // namespace
}  // namespace zelk::core
