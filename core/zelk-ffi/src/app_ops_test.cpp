// Whole sessions through the operation bodies and the call frame, the way the
// exports run them: two application handles on real engines, a real
// rendezvous server, loopback QUIC.
#include <array>
#include <condition_variable>
#include <map>
#include <thread>
#include <cstring>
#include <mutex>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "call_frame.hpp"
#include "ops.hpp"
#include "ffi_testing.hpp"
#include "rendezvous_process.hpp"
#include "zelk/files/testing/scratch_dir.hpp"

namespace zelk::ffi {
namespace {

using files::testing::ScratchDir;
using testing::PostRecorder;
using testing::sync_text;
using testing::text_arg;

// The text payload of "[0, \"...\"]".
std::string payload_text(const std::string& reply) {
  if (!reply.starts_with("[0, \"") || !reply.ends_with("\"]")) return "<" + reply + ">";
  return reply.substr(5, reply.size() - 7);
}

std::uintptr_t handle_of(const std::optional<std::string>& reply) {
  if (!reply || !reply->starts_with("[0, [") || !reply->ends_with("L, 64L]]")) return 0;
  return static_cast<std::uintptr_t>(std::stoull(reply->substr(5)));
}

class AppOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new ScratchDir("zelk-ffi-home");
    ::setenv("HOME", home_->path().c_str(), 1);  // received files land in its Downloads
    ::unsetenv("USERPROFILE");
    ::setenv("ZELK_CAPTURE_SOURCE", "mock", 1);
    ::setenv("ZELK_INPUT_SINK", "noop", 1);
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  std::int64_t port() { return next_port_++; }

  std::uintptr_t new_app(const std::string& role, const std::filesystem::path& dir,
                          std::optional<std::string> rendezvous = std::nullopt) {
    auto p = port();
    call_async<&ops::zelk_app_new>(p, text_arg(rendezvous.value_or(server_.rendezvous_text())), text_arg(role + " pc"),
                                   text_arg(role), text_arg(dir.string()), std::uint8_t{0});
    auto reply = posts_.take(p, std::chrono::seconds(30));
    EXPECT_TRUE(reply && reply->starts_with("[0, [")) << reply.value_or("no reply");
    return handle_of(reply);
  }

  // A call's reference; the application keeps its own.
  static std::uintptr_t ref(std::uintptr_t h) {
    retain_handle(h);
    return h;
  }

  // Engines live on after the test unless their runs and sessions have ended:
  // the last release ends the hosting run, whose stream then ends.
  void release_app_and_wait(std::uintptr_t app, std::int64_t hosting_events) {
    release_handle(checked_cell<ZelkApp>(app));
    EXPECT_EQ(next_event(hosting_events, 99), "[2]");
  }

  // The next event on `sink` whose kind is `kind`, skipping the others (video, statistics ...).
  std::string next_event(std::int64_t sink, int kind) {
    std::string prefix = "[0, [" + std::to_string(kind) + ",";
    for (int i = 0; i < 2000; ++i) {
      auto m = posts_.take(sink, std::chrono::seconds(30));
      if (!m) return "no event";
      if (m->starts_with(prefix) || *m == "[2]") return *m;
    }
    return "too many other events";
  }

  static inline ScratchDir* home_ = nullptr;
  rendezvous::testing::RendezvousProcess server_;
  ScratchDir host_dir_{"zelk-ffi-host"};
  ScratchDir viewer_dir_{"zelk-ffi-viewer"};
  PostRecorder posts_;
  std::int64_t next_port_ = 1000;
};

TEST_F(AppOps, AViewerConnectsWithConsentAndBothSidesChatUntilTheViewerLeaves) {
  auto host = new_app("host", host_dir_.path());
  auto viewer = new_app("viewer", viewer_dir_.path());
  ASSERT_NE(host, 0u);
  ASSERT_NE(viewer, 0u);
  EXPECT_EQ(sync_text(call_sync<&ops::ZelkApp_is_host>(ref(host))), "[0, true]");
  EXPECT_EQ(sync_text(call_sync<&ops::ZelkApp_is_host>(ref(viewer))), "[0, false]");
  auto pc_id = payload_text(sync_text(call_sync<&ops::ZelkApp_my_id>(ref(host))));
  auto password = payload_text(sync_text(call_sync<&ops::ZelkApp_session_password>(ref(host))));
  EXPECT_THAT(password, ::testing::MatchesRegex("[0-9]{6}"));

  auto start = port();
  auto host_events = port();
  call_async<&ops::ZelkApp_start_hosting>(start, ref(host), text_arg(std::to_string(host_events)));
  EXPECT_EQ(posts_.take(start), "[0, null]");

  // A wrong password is coded for the application.
  auto wrong = port();
  call_async<&ops::ZelkApp_connect>(wrong, ref(viewer), text_arg(pc_id), text_arg("not it"));
  auto refused = posts_.take(wrong, std::chrono::seconds(60));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("[1, \"auth_failed|authentication failed")) << *refused;

  auto connect = port();
  call_async<&ops::ZelkApp_connect>(connect, ref(viewer), text_arg(pc_id), text_arg(password));
  auto consent = next_event(host_events, 3);
  EXPECT_TRUE(consent.starts_with("[0, [3, \"")) << consent;
  auto* box = static_cast<std::uint8_t*>(std::calloc(5, 1));
  box[0] = box[1] = box[3] = 1;
  EXPECT_EQ(sync_text(call_sync<&ops::ZelkApp_set_consent>(ref(host), std::uint8_t{1}, box)), "[0, null]");
  auto session = handle_of(posts_.take(connect, std::chrono::seconds(60)));
  ASSERT_NE(session, 0u);

  auto events_call = port();
  auto viewer_events = port();
  call_async<&ops::ZelkSession_events>(events_call, ref(session), text_arg(std::to_string(viewer_events)));
  EXPECT_EQ(posts_.take(events_call), "[0, null]");
  EXPECT_EQ(next_event(viewer_events, 4), "[0, [4, null, [true, true, false, true, false], null, null, null, null]]");
  auto again = port();
  auto again_sink = port();
  call_async<&ops::ZelkSession_events>(again, ref(session), text_arg(std::to_string(again_sink)));
  EXPECT_EQ(posts_.take(again), "[1, \"session events already taken\"]");
  EXPECT_EQ(posts_.take(again_sink), "[2]");

  auto perms = port();
  call_async<&ops::ZelkSession_permissions>(perms, ref(session));
  EXPECT_EQ(posts_.take(perms), "[0, [true, true, false, true, false]]");
  auto path = port();
  call_async<&ops::ZelkSession_link_path>(path, ref(session));
  auto link = posts_.take(path);
  EXPECT_TRUE(link == "[0, \"direct-lan\"]" || link == "[0, \"direct\"]" || link == "[0, \"relay\"]") << *link;

  // The viewer's line: echoed on its own stream, received on the host's.
  auto chat = port();
  call_async<&ops::ZelkSession_send_chat>(chat, ref(session), text_arg("hello host"));
  EXPECT_EQ(posts_.take(chat), "[0, null]");
  auto own = next_event(viewer_events, 6);
  EXPECT_NE(own.find("\"hello host\""), std::string::npos) << own;
  EXPECT_TRUE(own.ends_with("true], null, null]]")) << own;
  auto received = next_event(host_events, 6);
  EXPECT_NE(received.find("\"hello host\""), std::string::npos) << received;
  EXPECT_TRUE(received.ends_with("false], null, null]]")) << received;

  // The host's line: its echo carries the id and time the viewer receives.
  auto host_chat = port();
  call_async<&ops::ZelkApp_host_send_chat>(host_chat, ref(host), text_arg("hello viewer"));
  EXPECT_EQ(posts_.take(host_chat), "[0, null]");
  auto echo = next_event(host_events, 6);
  auto got = next_event(viewer_events, 6);
  auto line = [](const std::string& mine) {
    return ::testing::MatchesRegex(R"re(\[0, \[6, null, null, null, \["h[0-9a-f]+", "hello viewer", [0-9]+L, )re" + mine +
                                   R"re(\], null, null\]\])re");
  };
  EXPECT_THAT(echo, line("true"));
  EXPECT_THAT(got, line("false"));
  // The same id and time on both sides.
  EXPECT_EQ(echo.substr(0, echo.rfind("L, ")), got.substr(0, got.rfind("L, ")));

  // A file each way: the transfer's events on both streams, incoming only where it arrives.
  auto file = host_dir_ / "notes.txt";
  std::ofstream(file) << "twelve bytes";
  auto offer = port();
  call_async<&ops::ZelkSession_send_file>(offer, ref(session), text_arg(file.string()));
  EXPECT_EQ(posts_.take(offer), "[0, null]");
  auto sent_file = next_event(viewer_events, 9);
  EXPECT_THAT(sent_file, ::testing::MatchesRegex(R"re(.*"notes.txt", 0L, 0L, false, ".*notes.txt", null\]\]\])re"));
  auto got_file = next_event(host_events, 9);
  EXPECT_THAT(got_file, ::testing::MatchesRegex(R"re(.*"notes.txt", 0L, 0L, true, ".*/Downloads/ZelkApp/notes.txt", null\]\]\])re"));
  auto missing = port();
  call_async<&ops::ZelkApp_host_send_file>(missing, ref(host), text_arg("/no/such/file"));
  auto refused_file = posts_.take(missing);
  EXPECT_TRUE(refused_file && refused_file->starts_with("[1, \"i/o error: ")) << refused_file.value_or("");
  EXPECT_THAT(next_event(host_events, 10),
              ::testing::MatchesRegex(R"re(.*, 0L, 0L, false, null, "cannot open file: .*"\]\]\])re"));

  auto addr = port();
  call_async<&ops::ZelkSession_remote_addr>(addr, ref(session));
  auto remote = posts_.take(addr);
  ASSERT_TRUE(remote);
  EXPECT_THAT(*remote, ::testing::MatchesRegex(R"re(\[0, "[0-9.]+:[0-9]+"\])re"));

  // Keys reach the host in the order of the calls, whichever bridge thread runs each call.
  std::mutex keys_mu;
  std::condition_variable keys_cv;
  std::vector<std::uint32_t> keys;
  auto run = checked_cell<ZelkApp>(host)->object.state->hosting();
  run->set_input_observer(std::make_shared<core::InputObserver>([&](const net::InputEvent& e) {
    if (const auto* key = std::get_if<net::KeyEvent>(&e.kind)) {
      std::lock_guard lock(keys_mu);
      keys.push_back(key->keycode);
      keys_cv.notify_all();
    }
  }));
  std::vector<std::uint32_t> sent;
  for (std::uint32_t i = 0; i < 100; ++i) {
    sent.push_back(0x70004 + i);
    call_async<&ops::ZelkSession_send_key>(port(), ref(session), sent.back(), std::uint8_t{1}, std::uint32_t{0});
  }
  {
    std::unique_lock lock(keys_mu);
    keys_cv.wait_for(lock, std::chrono::seconds(20), [&] { return keys.size() >= sent.size(); });
    EXPECT_EQ(keys, sent);
  }
  run->set_input_observer(nullptr);
  run.reset();

  // A bad quality index faults without reaching the host.
  auto quality = port();
  call_async<&ops::ZelkSession_set_quality>(quality, ref(session), std::int32_t{3});
  EXPECT_EQ(posts_.take(quality),
            "[3, \"internal error: entered unreachable code: Invalid variant for FfiQuality: 3\"]");

  auto bye = port();
  call_async<&ops::ZelkSession_disconnect>(bye, ref(session));
  EXPECT_EQ(posts_.take(bye, std::chrono::seconds(30)), "[0, null]");
  auto after = port();
  call_async<&ops::ZelkSession_send_chat>(after, ref(session), text_arg("too late"));
  auto late = posts_.take(after);
  EXPECT_TRUE(late && late->starts_with("[1, ")) << late.value_or("no reply");
  release_handle(checked_cell<ZelkSession>(session));
  EXPECT_EQ(next_event(viewer_events, 99), "[2]");

  // The library's log file got its start-up line.
  std::ifstream log(testing::state_home().path() / "ZelkApp" / "logs" / "zelk-ffi.log");
  std::string all((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(all.find("zelk-ffi engine runtime starting pid="), std::string::npos);

  release_handle(checked_cell<ZelkApp>(viewer));
  release_app_and_wait(host, host_events);
}

TEST_F(AppOps, AHostingRunThatEndsEndsItsStreamAndTheNextRunRegistersAgain) {
  auto host = new_app("host", host_dir_.path());
  ASSERT_NE(host, 0u);
  auto pc_id = payload_text(sync_text(call_sync<&ops::ZelkApp_my_id>(ref(host))));

  // A second start is not refused; the first run's stream ends.
  auto first_events = port();
  auto first = port();
  call_async<&ops::ZelkApp_start_hosting>(first, ref(host), text_arg(std::to_string(first_events)));
  EXPECT_EQ(posts_.take(first), "[0, null]");
  auto second_events = port();
  auto second = port();
  call_async<&ops::ZelkApp_start_hosting>(second, ref(host), text_arg(std::to_string(second_events)));
  EXPECT_EQ(posts_.take(second), "[0, null]");
  EXPECT_EQ(next_event(first_events, 99), "[2]");

  // The rendezvous server goes away: the run ends, and so does its stream.
  server_.restart();
  EXPECT_EQ(next_event(second_events, 11), "[0, [11, \"rendezvous link closed\", null, null, null, null, null]]");
  EXPECT_EQ(next_event(second_events, 99), "[2]");

  // The next run starts on a fresh engine that registered again: viewers reach it.
  auto third_events = port();
  auto third = port();
  call_async<&ops::ZelkApp_start_hosting>(third, ref(host), text_arg(std::to_string(third_events)));
  EXPECT_EQ(posts_.take(third, std::chrono::seconds(30)), "[0, null]");
  EXPECT_EQ(payload_text(sync_text(call_sync<&ops::ZelkApp_my_id>(ref(host)))), pc_id);
  auto password = payload_text(sync_text(call_sync<&ops::ZelkApp_session_password>(ref(host))));
  auto viewer = new_app("viewer", viewer_dir_.path());
  ASSERT_NE(viewer, 0u);
  auto connect = port();
  call_async<&ops::ZelkApp_connect>(connect, ref(viewer), text_arg(pc_id), text_arg(password));
  EXPECT_TRUE(next_event(third_events, 3).starts_with("[0, [3, "));
  auto* box = static_cast<std::uint8_t*>(std::calloc(5, 1));
  box[0] = 1;
  EXPECT_EQ(sync_text(call_sync<&ops::ZelkApp_set_consent>(ref(host), std::uint8_t{1}, box)), "[0, null]");
  auto session = handle_of(posts_.take(connect, std::chrono::seconds(60)));
  ASSERT_NE(session, 0u);
  auto bye = port();
  call_async<&ops::ZelkSession_disconnect>(bye, session);  // the application's own reference goes with it
  EXPECT_EQ(posts_.take(bye, std::chrono::seconds(30)), "[0, null]");
  release_handle(checked_cell<ZelkApp>(viewer));
  release_app_and_wait(host, third_events);
}

TEST_F(AppOps, HostSideMessagesWithoutAHostedSessionFailAsStreamClosed) {
  auto host = new_app("host", host_dir_.path());
  ASSERT_NE(host, 0u);
  auto chat = port();
  call_async<&ops::ZelkApp_host_send_chat>(chat, ref(host), text_arg("anyone?"));
  EXPECT_EQ(posts_.take(chat), "[1, \"session stream closed\"]");
  auto file = port();
  call_async<&ops::ZelkApp_host_send_file>(file, ref(host), text_arg("/no/such/file"));
  EXPECT_EQ(posts_.take(file), "[1, \"session stream closed\"]");
  EXPECT_EQ(sync_text(call_sync<&ops::ZelkApp_end_hosting_session>(ref(host))), "[0, false]");
  EXPECT_EQ(sync_text(call_sync<&ops::ZelkApp_set_session_password>(ref(host), text_arg(""))),
            "[1, \"the session password must not be empty\"]");
  release_handle(checked_cell<ZelkApp>(host));
}

TEST_F(AppOps, ChatCallsAreAnsweredWhileNobodyReadsTheSessionEventsAndLinesTooLargeAreRefused) {
  auto host = new_app("host", host_dir_.path());
  auto viewer = new_app("viewer", viewer_dir_.path());
  ASSERT_NE(host, 0u);
  ASSERT_NE(viewer, 0u);
  auto pc_id = payload_text(sync_text(call_sync<&ops::ZelkApp_my_id>(ref(host))));
  auto password = payload_text(sync_text(call_sync<&ops::ZelkApp_session_password>(ref(host))));
  auto start = port();
  auto host_events = port();
  call_async<&ops::ZelkApp_start_hosting>(start, ref(host), text_arg(std::to_string(host_events)));
  EXPECT_EQ(posts_.take(start), "[0, null]");
  auto connect = port();
  call_async<&ops::ZelkApp_connect>(connect, ref(viewer), text_arg(pc_id), text_arg(password));
  EXPECT_TRUE(next_event(host_events, 3).starts_with("[0, [3, "));
  auto* box = static_cast<std::uint8_t*>(std::calloc(5, 1));
  box[0] = 1;
  EXPECT_EQ(sync_text(call_sync<&ops::ZelkApp_set_consent>(ref(host), std::uint8_t{1}, box)), "[0, null]");
  auto session = handle_of(posts_.take(connect, std::chrono::seconds(60)));
  ASSERT_NE(session, 0u);

  // More lines than the session's events hold, with no event stream: each call gets its one reply.
  for (int i = 0; i < 300; ++i) {
    auto chat = port();
    call_async<&ops::ZelkSession_send_chat>(chat, ref(session), text_arg("line " + std::to_string(i)));
    ASSERT_EQ(posts_.take(chat), "[0, null]") << "line " << i;
  }
  EXPECT_NE(next_event(host_events, 6).find("\"line 0\""), std::string::npos);

  // Lines too large for one frame are refused at the call, on either side, and the session goes on.
  const std::string huge(16 * 1024 * 1024, 'x');
  auto too_large = port();
  call_async<&ops::ZelkSession_send_chat>(too_large, ref(session), text_arg(huge));
  auto refused = posts_.take(too_large);
  EXPECT_TRUE(refused && refused->starts_with("[1, \"chat message too large for one frame: ")) << refused.value_or("");
  auto host_too_large = port();
  call_async<&ops::ZelkApp_host_send_chat>(host_too_large, ref(host), text_arg(huge));
  auto host_refused = posts_.take(host_too_large);
  EXPECT_TRUE(host_refused && host_refused->starts_with("[1, \"chat message too large for one frame: "))
      << host_refused.value_or("");
  auto last = port();
  call_async<&ops::ZelkSession_send_chat>(last, ref(session), text_arg("still here"));
  EXPECT_EQ(posts_.take(last), "[0, null]");
  for (;;) {
    auto heard = next_event(host_events, 6);
    ASSERT_TRUE(heard.starts_with("[0, [6, ")) << heard;
    if (heard.find("\"still here\"") != std::string::npos) break;
  }

  // A stream that subscribes late starts with the newest lines and goes on with what follows.
  auto events_call = port();
  auto viewer_events = port();
  call_async<&ops::ZelkSession_events>(events_call, ref(session), text_arg(std::to_string(viewer_events)));
  EXPECT_EQ(posts_.take(events_call), "[0, null]");
  EXPECT_THAT(next_event(viewer_events, 6), ::testing::HasSubstr("\"line "));

  auto bye = port();
  call_async<&ops::ZelkSession_disconnect>(bye, session);  // the application's own reference goes with it
  EXPECT_EQ(posts_.take(bye, std::chrono::seconds(30)), "[0, null]");
  EXPECT_EQ(next_event(viewer_events, 99), "[2]");
  release_handle(checked_cell<ZelkApp>(viewer));
  release_app_and_wait(host, host_events);
}

TEST_F(AppOps, BadRendezvousAddressesFailBeforeAnyEngineStarts) {
  auto p = port();
  call_async<&ops::zelk_app_new>(p, text_arg(" 192.0.2.10 "), text_arg("x"), text_arg("viewer"), text_arg(""),
                                 std::uint8_t{0});
  EXPECT_EQ(posts_.take(p), "[1, \"rendezvous address must be host:port, got 192.0.2.10\"]");
}

// ---- Hosting runs and rendezvous links that come and go ----

// A UDP relay in front of the rendezvous server that can drop everything
// for a while: a network that goes away and comes back.
class CuttableLink {
 public:
  explicit CuttableLink(asio::ip::udp::endpoint server)
      : server_(server), front_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    receive_front();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CuttableLink() {
    io_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(front_.local_endpoint().port()); }
  void set_down(bool down) { down_ = down; }

 private:
  struct Peer {
    explicit Peer(asio::io_context& io, asio::ip::udp::endpoint client)
        : back(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)), client(client) {}
    asio::ip::udp::socket back;
    asio::ip::udp::endpoint client;
    asio::ip::udp::endpoint from;
    std::array<char, 65536> buf{};
  };

  void receive_front() {
    front_.async_receive_from(asio::buffer(front_buf_), front_from_, [this](std::error_code ec, std::size_t n) {
      if (ec) return;
      if (!down_) {
        auto& peer = peers_[front_from_];
        if (!peer) {
          peer = std::make_unique<Peer>(io_, front_from_);
          receive_back(*peer);
        }
        std::error_code ignored;
        peer->back.send_to(asio::buffer(front_buf_.data(), n), server_, 0, ignored);
      }
      receive_front();
    });
  }

  void receive_back(Peer& peer) {
    peer.back.async_receive_from(asio::buffer(peer.buf), peer.from, [this, &peer](std::error_code ec, std::size_t n) {
      if (ec) return;
      std::error_code ignored;
      if (!down_) front_.send_to(asio::buffer(peer.buf.data(), n), peer.client, 0, ignored);
      receive_back(peer);
    });
  }

  asio::io_context io_;
  asio::ip::udp::endpoint server_;
  asio::ip::udp::socket front_;
  asio::ip::udp::endpoint front_from_;
  std::array<char, 65536> front_buf_{};
  std::map<asio::ip::udp::endpoint, std::unique_ptr<Peer>> peers_;
  std::atomic<bool> down_{false};
  std::thread thread_;
};

// Engines whose rendezvous links notice a silent server within a second.
class AppLinks : public AppOps {
 protected:
  void SetUp() override {
    ops::tune_new_engines([](core::EngineTuning& t) {
      t.rendezvous_idle_timeout = std::chrono::milliseconds(1000);
      t.rendezvous_keep_alive = std::chrono::milliseconds(250);
      t.renew_pause = std::chrono::milliseconds(200);
      t.request_timeout = std::chrono::milliseconds(3000);
      t.registration_timeout = std::chrono::milliseconds(5000);
    });
  }
  void TearDown() override { ops::tune_new_engines(nullptr); }

  // How long a device may take to be registered again once its server is reachable:
  // generous against a loaded machine, far below "never".
  static constexpr auto kBack = std::chrono::seconds(10);

  // The sink port of a new hosting run.
  std::int64_t start_hosting(std::uintptr_t host) {
    auto call = port();
    auto sink = port();
    call_async<&ops::ZelkApp_start_hosting>(call, ref(host), text_arg(std::to_string(sink)));
    EXPECT_EQ(posts_.take(call, std::chrono::seconds(30)), "[0, null]");
    return sink;
  }

  // A viewer session, consented on the host's stream; 0 when it failed.
  std::uintptr_t connect(std::uintptr_t viewer, std::uintptr_t host, std::int64_t host_events) {
    auto pc_id = payload_text(sync_text(call_sync<&ops::ZelkApp_my_id>(ref(host))));
    auto password = payload_text(sync_text(call_sync<&ops::ZelkApp_session_password>(ref(host))));
    auto call = port();
    call_async<&ops::ZelkApp_connect>(call, ref(viewer), text_arg(pc_id), text_arg(password));
    auto consent = next_event(host_events, 3);
    if (!consent.starts_with("[0, [3, ")) {
      ADD_FAILURE() << "no consent request: " << consent << "; the connect: " << posts_.take(call).value_or("none");
      return 0;
    }
    auto* box = static_cast<std::uint8_t*>(std::calloc(5, 1));
    box[0] = 1;
    EXPECT_EQ(sync_text(call_sync<&ops::ZelkApp_set_consent>(ref(host), std::uint8_t{1}, box)), "[0, null]");
    auto reply = posts_.take(call, std::chrono::seconds(60));
    EXPECT_TRUE(reply && reply->starts_with("[0, [")) << reply.value_or("no reply");
    return handle_of(reply);
  }

  void disconnect(std::uintptr_t session) {
    auto bye = port();
    call_async<&ops::ZelkSession_disconnect>(bye, session);  // the application's own reference goes with it
    EXPECT_EQ(posts_.take(bye, std::chrono::seconds(30)), "[0, null]");
  }

  // A viewer session that connects and ends, then both handles released:
  // the host serves on `host_events`.
  void one_session_then_release(std::uintptr_t viewer, std::uintptr_t host, std::int64_t host_events) {
    auto session = connect(viewer, host, host_events);
    ASSERT_NE(session, 0u);
    disconnect(session);
    release_handle_address<ZelkApp>(viewer);
    release_app_and_wait(host, host_events);
  }

  // Waits until the server's log, from `from` on, shows `app`'s device registering.
  bool registered_again(std::uintptr_t app, std::size_t from) {
    auto id = payload_text(sync_text(call_sync<&ops::ZelkApp_my_id>(ref(app))));
    const auto line = "device registered device_id=" + id + " ";
    const auto until = std::chrono::steady_clock::now() + kBack;
    while (std::chrono::steady_clock::now() < until) {
      auto log = server_.log();
      if (log.size() > from && log.find(line, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The library's log file (every engine of the process writes there).
  static std::string library_log() {
    std::ifstream in(testing::state_home().path() / "ZelkApp" / "logs" / "zelk-ffi.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Waits until the library's log, from `from` on, holds `line`.
  static bool library_logged(std::size_t from, const std::string& line) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto log = library_log();
      if (log.size() > from && log.find(line, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(AppLinks, AViewOnlyHandleConnectsAgainAfterTheServerRestarts) {
  auto host = new_app("host", host_dir_.path());
  auto viewer = new_app("viewer", viewer_dir_.path());
  ASSERT_NE(host, 0u);
  ASSERT_NE(viewer, 0u);
  auto first_events = start_hosting(host);

  const auto mark = server_.log().size();
  server_.restart();
  // The handle that never hosts registers again by itself.
  EXPECT_TRUE(registered_again(viewer, mark));
  // The host re-arms as the application does when its stream ends.
  EXPECT_EQ(next_event(first_events, 11), "[0, [11, \"rendezvous link closed\", null, null, null, null, null]]");
  EXPECT_EQ(next_event(first_events, 99), "[2]");
  auto host_events = start_hosting(host);

  one_session_then_release(viewer, host, host_events);
}

TEST_F(AppLinks, AHostWithASessionRunningRegistersAgainSoonAfterTheServerRestarts) {
  auto host = new_app("host", host_dir_.path());
  auto viewer = new_app("viewer", viewer_dir_.path());
  ASSERT_NE(host, 0u);
  ASSERT_NE(viewer, 0u);
  auto host_events = start_hosting(host);
  auto session = connect(viewer, host, host_events);
  ASSERT_NE(session, 0u);

  const auto mark = server_.log().size();
  server_.restart();
  EXPECT_TRUE(registered_again(host, mark)) << "the host stayed offline while its session ran";

  // The session itself goes on meanwhile.
  auto chat = port();
  call_async<&ops::ZelkSession_send_chat>(chat, ref(session), text_arg("still here"));
  EXPECT_EQ(posts_.take(chat), "[0, null]");
  EXPECT_NE(next_event(host_events, 6).find("\"still here\""), std::string::npos);

  // Once it ends, the run (on the engine that lost its link) ends, and the next one serves viewers.
  disconnect(session);
  EXPECT_EQ(next_event(host_events, 11),
            "[0, [11, \"viewer ended session: viewer disconnected\", null, null, null, null, null]]");
  EXPECT_EQ(next_event(host_events, 11), "[0, [11, \"rendezvous link closed\", null, null, null, null, null]]");
  EXPECT_EQ(next_event(host_events, 99), "[2]");
  auto next_events = start_hosting(host);
  one_session_then_release(viewer, host, next_events);
}

TEST_F(AppLinks, AHostWhoseNetworkDropsAndReturnsRegistersAgainWithoutBeingRearmed) {
  CuttableLink link(server_.rendezvous_address());
  auto host = new_app("host", host_dir_.path(), link.address());
  auto viewer = new_app("viewer", viewer_dir_.path());
  ASSERT_NE(host, 0u);
  ASSERT_NE(viewer, 0u);
  auto first_events = start_hosting(host);

  const auto down_from = library_log().size();
  link.set_down(true);
  // The run notices: its link is gone.
  EXPECT_EQ(next_event(first_events, 11), "[0, [11, \"rendezvous link closed\", null, null, null, null, null]]");
  EXPECT_EQ(next_event(first_events, 99), "[2]");
  // Attempts to register again fail while it is down.
  EXPECT_TRUE(library_logged(down_from, "registering again failed; trying again")) << library_log().substr(down_from);
  const auto mark = server_.log().size();
  link.set_down(false);
  EXPECT_TRUE(registered_again(host, mark)) << "the host stayed offline after its network came back";

  auto host_events = start_hosting(host);
  one_session_then_release(viewer, host, host_events);
}

// Two starts at once on one handle: one run serves, the other's stream ends,
// whatever order their steps interleave in.
TEST_F(AppLinks, TwoHostingStartsAtOnceLeaveExactlyOneRunServing) {
  auto host = new_app("host", host_dir_.path());
  ASSERT_NE(host, 0u);
  auto serving = start_hosting(host);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto call_a = port();
    auto sink_a = port();
    auto call_b = port();
    auto sink_b = port();
    call_async<&ops::ZelkApp_start_hosting>(call_a, ref(host), text_arg(std::to_string(sink_a)));
    call_async<&ops::ZelkApp_start_hosting>(call_b, ref(host), text_arg(std::to_string(sink_b)));
    EXPECT_EQ(posts_.take(call_a), "[0, null]");
    EXPECT_EQ(posts_.take(call_b), "[0, null]");
    EXPECT_EQ(next_event(serving, 99), "[2]");
    // The first to end is the one replaced; the other keeps serving.
    std::optional<std::int64_t> ended;
    for (int i = 0; i < 200 && !ended; ++i) {
      for (auto sink : {sink_a, sink_b}) {
        if (!ended && posts_.take(sink, std::chrono::milliseconds(50)) == "[2]") ended = sink;
      }
    }
    ASSERT_TRUE(ended);
    serving = *ended == sink_a ? sink_b : sink_a;
    EXPECT_EQ(posts_.take(serving, std::chrono::milliseconds(1000)), std::nullopt) << "both runs were stopped";
  }
  auto viewer = new_app("viewer", viewer_dir_.path());
  ASSERT_NE(viewer, 0u);
  one_session_then_release(viewer, host, serving);
}

}  // namespace
}  // namespace zelk::ffi
