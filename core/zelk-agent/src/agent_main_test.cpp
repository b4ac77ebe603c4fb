/*
 * Runs the built zelk-agent program as a child process and checks its exit statuses, its error
 * text and what the session host and the service do at start. Each test points ZELKAPP_AGENT_DIR
 * and related variables at a ScratchDir through EnvOverride, so the child sees only scratch paths.
 * In AgentProgramStart, SetUp saves a config with a protected password, start spawns the child
 * with socket, session and HOME overrides, and TearDown stops a child still running with SIGTERM,
 * then with SIGKILL after 30 seconds.
 */
#include "zelk/agent/agent_main.hpp"

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "process.hpp"
#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/fixed_password.hpp"
#include "zelk/control/messages.hpp"
#include "zelk/files/file_handle.hpp"

namespace zelk::agent {
namespace {

using testing::EnvOverride;
using testing::agent_program;
using testing::ScratchDir;

// Without a config the host fails at reading agent.toml; once a config is saved it fails at the
// password instead, so the config is read before the password is checked.
TEST(AgentProgram, TheSessionHostFailsWithStatusOneAndTheErrorChain) {
  ScratchDir scratch;
  EnvOverride dir("ZELKAPP_AGENT_DIR", (scratch / "agent").string());
  auto missing = run_program({agent_program(), "host"});
  EXPECT_EQ(missing.exit_code, 1);
  auto path = (scratch / "agent" / "agent.toml").string();
  EXPECT_EQ(missing.output, "Error: cannot read " + path +
                                " - has `zelk-agent install` been run on this machine?\n\nCaused by:\n"
                                "    No such file or directory\n");

  ASSERT_TRUE(save_config(AgentConfig{.rendezvous = "127.0.0.1:1"}));
  auto no_password = run_program({agent_program(), "host"});
  EXPECT_EQ(no_password.exit_code, 1);
  EXPECT_EQ(no_password.output, "Error: no fixed password is configured; re-run `zelk-agent install --password ...`\n");
  // It logged to its own file, and started no control socket.
  EXPECT_TRUE(std::filesystem::exists(scratch / "agent" / "logs" / "zelk-agent-host.log"));

  // An unknown command is a parse failure and exits with 2, not the 1 of a command that failed.
  EXPECT_EQ(run_program({agent_program(), "bogus"}).exit_code, 2);
}

// `run` is the service manager's entry: typed by hand it refuses, before it
// supervises anything.
TEST(AgentProgram, RunRefusesUnlessAServiceManagerStartedIt) {
  ScratchDir scratch;
  EnvOverride dir("ZELKAPP_AGENT_DIR", (scratch / "agent").string());
  EnvOverride session("ZELKAPP_CONSOLE_SESSION", (scratch / "session").string());
  EnvOverride socket("ZELKAPP_AGENT_SOCKET", (scratch / "ctl").string());
  testing::write_all(scratch / "session", "id=3\ndisplay=:99\n");
  // One pass with both variables unset and one with both set to empty text, so an empty value must
  // not count as a service manager.
  for (const char* marker : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(marker ? "empty markers" : "no markers");
    EnvOverride systemd("INVOCATION_ID", marker ? std::optional<std::string>(marker) : std::nullopt);
    EnvOverride stand_in("ZELKAPP_SERVICE_INVOCATION", marker ? std::optional<std::string>(marker) : std::nullopt);
    SpawnOptions options;
    options.output_file = (scratch / "out").string();
    std::filesystem::remove(scratch / "out");
    auto pid = spawn_process({agent_program(), "run"}, environment_with({}), options);
    ASSERT_TRUE(pid);
    std::optional<int> status;
    // reap_if_ended gives a status only once the child has ended; a child still running after the
    // poll ran as the service, so it is stopped before the test fails.
    testing::eventually([&] { return (status = reap_if_ended(*pid)).has_value(); });
    if (!status) {
      ::kill(*pid, SIGTERM);
      wait_for_child(*pid, std::chrono::seconds(30));
      FAIL() << "`zelk-agent run` ran as the service";
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_EQ(testing::read_all(scratch / "out"),
              "Error: StartServiceCtrlDispatcher failed - `zelk-agent run` is the SCM entry point and cannot be started "
              "by hand; use `zelk-agent host` to run the session helper directly\n\nCaused by:\n"
              "    no service manager started this process (neither INVOCATION_ID nor ZELKAPP_SERVICE_INVOCATION is "
              "set)\n");
    // The service log must lack the start line, so the refusal came before the service began.
    EXPECT_EQ(testing::read_all(scratch / "agent" / "logs" / "zelk-agent-service.log").find("service starting"),
              std::string::npos);
  }
}

// The session host and the service started for real in a scratch data
// directory (its rendezvous unreachable: the control socket is served all
// the same).
class AgentProgramStart : public ::testing::Test {
 protected:
  // The directory override is a member, and members are built before SetUp runs, so the config
  // lands in the scratch agent directory.
  void SetUp() override {
    AgentConfig config{.rendezvous = "127.0.0.1:1", .display_name = "lab-pc"};
    ASSERT_TRUE(protect_password(config, "pw"));
    ASSERT_TRUE(save_config(config));
    std::filesystem::create_directories(scratch / "home");
  }
  // Only a child still running needs stopping; a test that reaps its child resets it first.
  void TearDown() override {
    if (!child) return;
    ::kill(*child, SIGTERM);
    if (!wait_for_child(*child, std::chrono::seconds(30))) {
      ::kill(*child, SIGKILL);
      wait_for_child(*child, std::chrono::seconds(30));
    }
  }

  void start(const std::string& command, const std::vector<std::string>& env = {}) {
    SpawnOptions spawn;
    spawn.output_file = (scratch / "out").string();
    // The caller's variables come first and the three fixed overrides after them; nothing creates
    // the no-session path.
    auto overrides = env;
    overrides.insert(overrides.end(), {"ZELKAPP_AGENT_SOCKET=" + socket.string(),
                                       "ZELKAPP_CONSOLE_SESSION=" + (scratch / "no-session").string(),
                                       "HOME=" + (scratch / "home").string()});
    child = spawn_process({agent_program(), command}, environment_with(overrides), spawn);
    ASSERT_TRUE(child);
  }
  // Whether the control socket answers a status request.
  bool serving() {
    try {
      return std::holds_alternative<control::Status>(testing::ask_agent(socket, control::StatusRequest{}));
    } catch (const std::exception&) {
      return false;
    }
  }
  // Sends `bytes` on a connection of its own and reads until the agent closes.
  std::string exchange_raw(const std::string& bytes) {
    // Goes around the control client so that bytes the client would never send can be written;
    // MSG_NOSIGNAL turns a peer that closes early into an error instead of SIGPIPE.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strncpy stops one byte short of sun_path, and addr was zeroed, so the path stays terminated
    // even when it is too long.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      for (std::size_t done = 0; done < bytes.size();) {
        auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
  }
  std::filesystem::path data() const { return scratch / "agent"; }

  ScratchDir scratch;
  // Declared after scratch so they are built from its path; they are undone in reverse order,
  // before scratch removes the directory.
  EnvOverride dir{"ZELKAPP_AGENT_DIR", (scratch / "agent").string()};
  EnvOverride key{"ZELKAPP_MACHINE_KEY", (scratch / "machine.key").string()};
  std::filesystem::path socket = scratch / "ctl";
  std::optional<pid_t> child;
};

// Temporaries of writes killed halfway pile up in the data directory: the
// agent removes its own at start, and only those no writer still holds.
TEST_F(AgentProgramStart, TheSessionHostAndTheServiceRemoveStaleTemporariesAtStart) {
  namespace fs = std::filesystem;
  // These must be removed: a data file's name, a dot, sixteen lowercase hex digits and .tmp.
  const std::vector<std::string> stale = {"agent.toml.0123456789abcdef.tmp", "agent-state.toml.fedcba9876543210.tmp",
                                          "identity.seed.00000000000000aa.tmp"};
  // These must be kept: one a writer has locked, plus names with no suffix, an uppercase suffix,
  // another base name or an extra ending.
  const std::vector<std::string> others = {"agent.toml.1111111111111111.tmp",  // a writer at work holds it
                                           "notes.tmp", "agent.toml.0123456789ABCDEF.tmp", "trust.json.tmp",
                                           "agent.toml.0123456789abcdef.tmp.old"};
  // The same checks run for host and for run; run gets ZELKAPP_SERVICE_INVOCATION so that it
  // passes the service-manager check.
  for (const auto& [command, env, log] :
       {std::tuple<std::string, std::vector<std::string>, std::string>{"host", {}, "zelk-agent-host.log"},
        {"run", {"ZELKAPP_SERVICE_INVOCATION=test"}, "zelk-agent-service.log"}}) {
    SCOPED_TRACE(command);
    for (const auto& name : stale) testing::write_all(data() / name, "version = 1\nrende");
    for (const auto& name : others) testing::write_all(data() / name, "kept");
    // An exclusive flock on the first kept file acts as a writer still at work, whose file the
    // agent must leave alone.
    files::FileHandle writer(::open((data() / others[0]).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
    // A directory and a symlink with matching names must survive too, and the symlink's target
    // must stay unchanged.
    fs::create_directories(data() / "agent.toml.2222222222222222.tmp");
    testing::write_all(scratch / "outside", "not the agent's");
    fs::create_symlink(scratch / "outside", data() / "agent.toml.3333333333333333.tmp");

    start(command, env);
    // The host is ready once its socket answers; the service is ready once its log shows the start
    // line.
    if (command == "host") {
      ASSERT_TRUE(testing::eventually([&] { return serving(); })) << testing::read_all(scratch / "out");
    } else {
      ASSERT_TRUE(testing::eventually([&] {
        return testing::read_all(data() / "logs" / log).find("ZelkApp agent service starting") != std::string::npos;
      })) << testing::read_all(scratch / "out");
    }
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(data() / name)) << name;
    for (const auto& name : others) EXPECT_EQ(testing::read_all(data() / name), "kept") << name;
    EXPECT_TRUE(fs::is_directory(data() / "agent.toml.2222222222222222.tmp"));
    EXPECT_TRUE(fs::is_symlink(data() / "agent.toml.3333333333333333.tmp"));
    EXPECT_EQ(testing::read_all(scratch / "outside"), "not the agent's");
    const std::string logged = testing::read_all(data() / "logs" / log);
    for (const auto& name : stale) {
      EXPECT_NE(logged.find("removed a stale temporary file path=" + (data() / name).string()), std::string::npos)
          << logged;
    }

    ::kill(*child, SIGTERM);
    // Reaping and resetting the child lets TearDown skip it, and removing the directory and the
    // symlink gives the next pass a clean start.
    ASSERT_TRUE(wait_for_child(*child, std::chrono::seconds(30)));
    child.reset();
    fs::remove(data() / "agent.toml.2222222222222222.tmp");
    fs::remove(data() / "agent.toml.3333333333333333.tmp");
  }
}

// A request line beyond the bound is answered as such, not as a line that
// is no JSON.
TEST_F(AgentProgramStart, ARequestLineBeyondTheBoundIsAnsweredRequestTooLong) {
  start("host");
  ASSERT_TRUE(testing::eventually([&] { return serving(); })) << testing::read_all(scratch / "out");
  // Over 70000 bytes on one line, beyond the agent's request bound as the expected reply shows.
  const std::string too_long = "{\"cmd\":\"set_password\",\"password\":\"" + std::string(70000, 'x') + "\"}\n";
  EXPECT_EQ(exchange_raw(too_long), "{\"reply\":\"error\",\"message\":\"request too long\"}\n");
  // One that fits is still served.
  EXPECT_TRUE(serving());
  // The oversized set_password changed nothing: the saved password is still the one from SetUp.
  EXPECT_EQ(*unprotect_password(*load_config()), "pw");
}

}  // namespace
}  // namespace zelk::agent
