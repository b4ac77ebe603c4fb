/*
 * Runs control requests against a scratch agent folder and machine key chosen through environment
 * overrides. It checks that concurrent password changes all succeed and leave the stored, engine
 * and context passwords equal with no temporary files. A non-UTF-8 password must change nothing. A
 * held trust lock must delay only the pairing requests while status and disconnect are still
 * answered over the socket.
 */
#include "zelk/agent/control_requests.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/control_server.hpp"
#include "zelk/agent/fixed_password.hpp"
#include "zelk/base/log.hpp"
#include "zelk/base/testing/log_capture.hpp"
#include "zelk/control/client.hpp"

namespace zelk::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvOverride;
using testing::ScratchDir;

// Keeps the password it was given last.
class PasswordEngine final : public HostedEngine {
 public:
  std::string device_id() const override { return "123456789"; }
  std::string public_key_hex() const override { return std::string(64, 'a'); }
  void set_session_password(const std::string& password) override {
    std::lock_guard lock(mu_);
    password_ = password;
  }
  // Returning false makes a disconnect reply "done" with false.
  bool end_hosting_session() override { return false; }
  std::string password() const {
    std::lock_guard lock(mu_);
    return password_;
  }

 private:
  mutable std::mutex mu_;
  std::string password_;
};

// SetUp writes a config with "first" as the protected password and gives the context the engine.
// Members are built in declaration order: scratch exists before the overrides point into it. They
// are destroyed in reverse, so the environment is restored before scratch goes.
class ControlRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentConfig config;
    config.rendezvous = "127.0.0.1:1";
    ASSERT_TRUE(protect_password(config, "first"));
    ASSERT_TRUE(save_config(config));
    context->set_engine(engine);
  }

  // Failures come back as bracketed text, so they can never equal a real password and the
  // assertion message shows the cause.
  std::string stored_password() {
    auto config = load_config();
    if (!config) return "<" + config.error().full() + ">";
    return unprotect_password(*config).value_or("<sealed>");
  }

  ScratchDir scratch;
  EnvOverride dir{"ZELKAPP_AGENT_DIR", (scratch / "agent").string()};
  EnvOverride key{"ZELKAPP_MACHINE_KEY", (scratch / "machine.key").string()};
  std::shared_ptr<HostContext> context = std::make_shared<HostContext>("first");
  std::shared_ptr<PasswordEngine> engine = std::make_shared<PasswordEngine>();
};

TEST_F(ControlRequests, PasswordChangesAtOnceAllSucceedAndLeaveFileEngineAndContextAgreeing) {
  // 40 rounds of 8 writers make 320 password changes in all.
  constexpr int kRounds = 40;
  constexpr int kWriters = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0};
  // A reader beside the writers never finds the file missing, empty or cut.
  std::thread reader([&] {
    while (!stop) {
      // Any failed load, such as a missing, empty or half-written file, is counted.
      if (!load_config()) ++unreadable;
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> writers;
    std::atomic<int> refused{0};
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        // Passwords are distinct, e.g. "pw-3-5", and handle_request runs directly on these
        // threads, so only password_change_mutex orders the writers.
        auto reply = handle_request(control::SetPasswordRequest{fmt::format("pw-{}-{}", round, w)}, *context);
        if (!std::holds_alternative<control::Done>(reply)) ++refused;
      });
    }
    for (auto& t : writers) t.join();
    ASSERT_EQ(refused, 0) << "round " << round;
    auto stored = stored_password();
    // After each round all three must hold the same password, whichever writer won.
    ASSERT_EQ(context->password(), stored) << "round " << round;
    ASSERT_EQ(engine->password(), stored) << "round " << round;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(unreadable, 0);
  // No writer's temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(scratch / "agent")) {
    // Only .toml files may remain once all writers have finished.
    EXPECT_EQ(entry.path().extension(), ".toml") << entry.path();
  }
}

TEST_F(ControlRequests, APasswordThatIsNotUtf8IsRefusedAndChangesNothing) {
  // A lone 0xE9 byte starts a multi-byte sequence with no continuation bytes, so it is not valid
  // UTF-8.
  auto reply = handle_request(control::SetPasswordRequest{"caf\xe9"}, *context);
  ASSERT_TRUE(std::holds_alternative<control::ErrorReply>(reply));
  EXPECT_EQ(std::get<control::ErrorReply>(reply).message, "the access password is not valid UTF-8");
  EXPECT_EQ(stored_password(), "first");
  EXPECT_EQ(context->password(), "first");
  // The engine never got a password: set_engine passes none and the refusal stops before the
  // engine.
  EXPECT_EQ(engine->password(), "");
}

TEST_F(ControlRequests, AHeldTrustLockHoldsUpOnlyTheRequestsThatNeedIt) {
  // The session host's runtime with a single thread: a request waiting on
  // the lock there would leave nothing to answer anyone else.
  asio::io_context io;
  ControlServerOptions options;
  options.socket_path = scratch / "run" / "Brevane-agent";
  // Long enough that no pairing request gives up while the test holds the lock.
  options.trust_lock_wait = 60s;
  // Serves on io, which runs on the single runtime thread below.
  asio::co_spawn(io, run_control_pipe("", context, options), asio::detached);
  std::thread runtime([&] { io.run(); });
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(options.socket_path); }));

  // Another process holds trust.json.lock.
  fs::create_directories(scratch / "agent");
  int held = ::open((scratch / "agent" / "trust.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // The exclusive flock stands in for the other process; the store's own lock attempts wait on it.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Debug output for the trust target is needed for the waiting message to be logged.
  log::set_filter("info,zelk_core::trust=debug");
  log::testing::LogCapture logs;
  std::vector<std::future<control::Reply>> pairing;
  for (int i = 0; i < 3; ++i) {
    pairing.push_back(std::async(std::launch::async, [&] {
      return testing::ask_agent(options.socket_path, control::StartPairingRequest{});
    }));
  }
  // The trust changes take turns on the lock: the first of them waits on it
  // before the status request goes out.
  EXPECT_TRUE(testing::eventually(
      [&] { return logs.count("the trust store's lock is held elsewhere; waiting") >= 1; }, 20s))
      << logs.text();
  control::ClientOptions quick;
  quick.socket_path = options.socket_path.string();
  quick.deadline = 3s;
  // The 3 s deadline proves status is answered while the pairing requests are still waiting on the
  // lock.
  auto status = control::exchange_with_agent(control::StatusRequest{}, quick);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(std::holds_alternative<control::Status>(*status));
  auto disconnect = control::exchange_with_agent(control::DisconnectRequest{}, quick);
  ASSERT_TRUE(disconnect) << disconnect.error().message();

  ::close(held);
  for (auto& f : pairing) EXPECT_TRUE(std::holds_alternative<control::Code>(f.get()));
  io.stop();
  runtime.join();
  // Waits until both lanes have finished their queued work, so none of it runs after the fixture's
  // folder and environment are gone.
  settle_request_threads();
}

}  // namespace
}  // namespace zelk::agent
