// Whole sessions through the operation bodies and the call frame, the way the
// exports run them: two application handles on real engines, a real
// rendezvous server, loopback QUIC.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    state_home_ = new ScratchDir("zelk-ffi-state");
    ::setenv("XDG_STATE_HOME", state_home_->path().c_str(), 1);
    ::setenv("HOME", state_home_->path().c_str(), 1);  // received files land in its Downloads
    ::unsetenv("USERPROFILE");
    ::setenv("ZELK_CAPTURE_SOURCE", "mock", 1);
    ::setenv("ZELK_INPUT_SINK", "noop", 1);
  }

  std::int64_t port() { return next_port_++; }

  std::uintptr_t new_app(const std::string& role, const std::filesystem::path& dir) {
    auto p = port();
    call_async<&ops::zelk_app_new>(p, text_arg(server_.rendezvous_text()), text_arg(role + " pc"), text_arg(role),
                                   text_arg(dir.string()), std::uint8_t{0});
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

  static inline ScratchDir* state_home_ = nullptr;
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
  std::ifstream log(state_home_->path() / "ZelkApp" / "logs" / "zelk-ffi.log");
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

TEST_F(AppOps, BadRendezvousAddressesFailBeforeAnyEngineStarts) {
  auto p = port();
  call_async<&ops::zelk_app_new>(p, text_arg(" 192.0.2.10 "), text_arg("x"), text_arg("viewer"), text_arg(""),
                                 std::uint8_t{0});
  EXPECT_EQ(posts_.take(p), "[1, \"rendezvous address must be host:port, got 192.0.2.10\"]");
}

}  // namespace
}  // namespace zelk::ffi
