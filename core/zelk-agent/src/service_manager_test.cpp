/*
 * Tests stop_service_and_wait, the generated unit texts and the service managers. StuckService is
 * a manager whose service never leaves stop-pending, and a fake clock runs its timeout at once.
 * The FileBackedService fixture points the agent's folder, key, console session and control socket
 * into a scratch folder through environment overrides. It saves a config whose rendezvous always
 * fails, then drives the real agent program through the file-backed manager. A last test uses
 * systemd itself when it runs and the tests run as root.
 */
#include "zelk/agent/service_manager.hpp"

#include <csignal>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "process.hpp"
#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/fixed_password.hpp"

namespace zelk::agent {
namespace {

using namespace std::chrono_literals;
using testing::EnvOverride;
using testing::agent_program;
using testing::eventually;
using testing::read_all;
using testing::ScratchDir;
using testing::write_all;

// A service that accepts the stop request and then never stops.
class StuckService final : public ServiceManager {
 public:
  AgentResult<bool> open_agent_service() override { return true; }
  AgentResult<ServiceStatus> query_service_state() override {
    ++queries;
    // Every query reports stop-pending, so the wait can only end at its deadline.
    return ServiceStatus{.current_state = kServiceStopPending};
  }
  AgentResult<void> request_stop() override {
    // Setting running to false makes the request fail, which stop_service_and_wait treats as
    // already stopped.
    if (!running) return agent_fail(AgentError("The service has not been started."));
    return {};
  }
  AgentResult<void> create_agent_service(std::string_view) override { return {}; }
  AgentResult<void> repoint_agent_service(std::string_view) override { return {}; }
  AgentResult<void> set_service_description() override { return {}; }
  AgentResult<void> set_failure_actions() override { return {}; }
  AgentResult<void> start_agent_service() override { return {}; }
  AgentResult<void> delete_agent_service() override { return {}; }
  bool running = true;
  int queries = 0;
};

TEST(StopServiceAndWait, GivesUpAfterTwentySecondsOfPollingAndIgnoresARefusedStop) {
  StuckService stuck;
  auto now = std::chrono::steady_clock::now();
  StopWait wait;
  // The clock moves only when sleep is called, so each poll advances it by exactly the poll
  // interval and no real time passes.
  wait.now = [&] { return now; };
  wait.sleep = [&](std::chrono::milliseconds d) { now += d; };
  auto r = stop_service_and_wait(stuck, wait);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "the service did not stop within 20s");
  // With the deadline checked before each query, 80 queries over 20 s match a poll every 250 ms.
  EXPECT_EQ(stuck.queries, 80);
  stuck.running = false;
  stuck.queries = 0;
  EXPECT_TRUE(stop_service_and_wait(stuck, wait));
  // A refused stop skips polling entirely.
  EXPECT_EQ(stuck.queries, 0);
}

TEST(ServiceUnit, TextsAndExecStart) {
  auto unit = unit_text("\"/opt/brevane/bin/zelk-agent\" run");
  EXPECT_NE(unit.find("Description=Brevane Service\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"/opt/brevane/bin/zelk-agent\" run\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  // The quotes keep the space in "/a b/zelk-agent" inside a single word and are dropped from it.
  EXPECT_EQ(split_exec_start("\"/a b/zelk-agent\" run"), (std::vector<std::string>{"/a b/zelk-agent", "run"}));
  // Runs of spaces and tabs both separate words, and no empty words appear.
  EXPECT_EQ(split_exec_start("/bin/x  a\tb"), (std::vector<std::string>{"/bin/x", "a", "b"}));
}

// "section.key" -> value of a unit file's text.
std::map<std::string, std::string> unit_keys(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) {
      section = line.substr(1, line.find(']') - 1);
    } else if (auto eq = line.find('='); eq != std::string::npos) {
      out[section + "." + line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

// A crashing agent comes back 5 s later, however often it crashed: systemd's
// default start limit (and any burst) would leave it down for good.
TEST(ServiceUnit, RestartsFiveSecondsAfterEveryFailureWithoutAStartLimit) {
  auto keys = unit_keys(failure_dropin_text());
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"Unit.StartLimitIntervalSec", "0"},
                                                      {"Service.Restart", "on-failure"},
                                                      {"Service.RestartSec", "5"}}));
  // The base unit holds no Restart or StartLimit keys, so the drop-in alone sets the restart
  // policy.
  for (const auto& [key, value] : unit_keys(unit_text("\"/x\" run"))) {
    EXPECT_FALSE(key.find("StartLimit") != std::string::npos || key.find("Restart") != std::string::npos) << key;
  }
}

// The service for real, through the file-backed manager: the `run` role
// keeps a session host in the (overridden) session and ends it on stop.
class FileBackedService : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentConfig config;
    // An address without a port fails every run: the session host keeps retrying (and stays alive).
    config.rendezvous = "no-port-here";
    // The password is protected and saved before any service starts, since the host helper
    // unprotects it first and exits with an error when it can't.
    ASSERT_TRUE(protect_password(config, "secret"));
    ASSERT_TRUE(save_config(config));
    write_all(scratch / "session", "id=5\ndisplay=:77\n");
  }
  void TearDown() override {
    // Stops a service that a failed assertion left running, so its processes do not outlive the
    // scratch folder.
    if (manager->query_service_state() && manager->query_service_state()->current_state != kServiceStopped) {
      (void)stop_service_and_wait(*manager);
    }
  }

  std::string service_log() { return read_all(scratch / "agent" / "logs" / "zelk-agent-service.log"); }
  // The pid of the newest session host the service log names.
  std::optional<pid_t> spawned_pid() {
    constexpr std::string_view kSpawned = "spawned host helper into console session pid=";
    auto text = service_log();
    // rfind takes the last spawn line, so after a respawn the newest host's pid is returned.
    auto at = text.rfind(kSpawned);
    if (at == std::string::npos) return std::nullopt;
    // stol reads the digits right after "pid=" and stops at the first character that is not one.
    return static_cast<pid_t>(std::stol(text.substr(at + kSpawned.size())));
  }
  // The pid file and what the system says of the process it names, read
  // now: which check a state that reads wrong failed.
  std::string pid_file_and_process() {
    // Used only as a message on failed assertions, to show what the pid file and the process it
    // names looked like at that moment.
    auto text = read_all(scratch / "units" / "ZelkAppAgent.pid");
    std::ostringstream out;
    out << "pid file: " << text;
    pid_t pid = 0;
    // The pid file may hold the pid alone or followed by more fields; only the leading number is
    // read.
    std::istringstream(text) >> pid;
    out << "alive " << process_alive(pid) << ", start time " << process_start_time(pid).value_or(0)
        << ", command line:";
    for (const auto& arg : process_command_line(pid)) out << " [" << arg << "]";
    return out.str();
  }

  // Members are built in declaration order and destroyed in reverse. scratch therefore exists
  // before the overrides and manager that use its paths, and it outlives them.
  ScratchDir scratch;
  EnvOverride dir{"ZELKAPP_AGENT_DIR", (scratch / "agent").string()};
  EnvOverride key{"ZELKAPP_MACHINE_KEY", (scratch / "machine.key").string()};
  EnvOverride session{"ZELKAPP_CONSOLE_SESSION", (scratch / "session").string()};
  EnvOverride socket{"ZELKAPP_AGENT_SOCKET", (scratch / "ctl").string()};
  // Fixes the log level, so what the service log holds does not depend on the caller's ZELK_LOG.
  EnvOverride level{"ZELK_LOG", "info"};
  std::unique_ptr<ServiceManager> manager = make_file_service_manager(scratch / "units");
};

TEST_F(FileBackedService, RegistersStartsKeepsTheSessionHostAndEndsItOnStop) {
  // Before registration, open_agent_service reports false and the state query fails.
  EXPECT_EQ(*manager->open_agent_service(), false);
  EXPECT_FALSE(manager->query_service_state());
  auto binary = "\"" + agent_program() + "\" run";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(manager->create_agent_service(binary));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Registered service ZelkAppAgent (Brevane Service).\n");
  // Registering twice fails, with "CreateService failed" as the outermost message.
  EXPECT_EQ(manager->create_agent_service(binary).error().message(), "CreateService failed");
  ASSERT_TRUE(manager->set_service_description());
  ASSERT_TRUE(manager->set_failure_actions());
  EXPECT_EQ(*manager->open_agent_service(), true);
  EXPECT_EQ(manager->query_service_state()->current_state, kServiceStopped);
  // A stop request to a stopped service counts as done.
  EXPECT_TRUE(stop_service_and_wait(*manager));

  ASSERT_TRUE(manager->start_agent_service());
  EXPECT_EQ(manager->query_service_state()->current_state, kServiceRunning) << pid_file_and_process();
  EXPECT_EQ(manager->start_agent_service().error().message(), "An instance of the service is already running.")
      << pid_file_and_process();
  // eventually retries until the service log names a spawned host; on failure, the log is printed.
  ASSERT_TRUE(eventually([&] { return spawned_pid().has_value(); })) << service_log();
  pid_t host = *spawned_pid();
  EXPECT_TRUE(process_alive(host));
  // The rendezvous without a port makes every round fail, so the host stays alive and logs
  // "hosting round failed" while retrying.
  EXPECT_TRUE(eventually([&] {
    return read_all(scratch / "agent" / "logs" / "zelk-agent-host.log").find("hosting round failed") !=
           std::string::npos;
  }));

  ASSERT_TRUE(stop_service_and_wait(*manager));
  EXPECT_EQ(manager->query_service_state()->current_state, kServiceStopped);
  // Stopping the service also ends its session host, so the host's pid is gone afterwards.
  EXPECT_FALSE(process_alive(host));
  auto log = service_log();
  EXPECT_NE(log.find(" INFO zelk_agent::service::imp: ZelkApp agent service starting pid="), std::string::npos) << log;
  EXPECT_NE(log.find("version=\"0.1.0\""), std::string::npos);
  EXPECT_NE(log.find("agent configuration loaded config=rendezvous no-port-here | name \"\" | "
                     "password set (DPAPI) | admits paired devices | owner none"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("stopping the host helper pid=" + std::to_string(host)), std::string::npos) << log;
  EXPECT_NE(log.find("ZelkApp agent service stopped"), std::string::npos);

  ASSERT_TRUE(manager->delete_agent_service());
  EXPECT_EQ(*manager->open_agent_service(), false);
}

TEST_F(FileBackedService, AKilledServiceTakesItsSessionHostAlong) {
  ASSERT_TRUE(manager->create_agent_service("\"" + agent_program() + "\" run"));
  ASSERT_TRUE(manager->start_agent_service());
  ASSERT_TRUE(eventually([&] { return spawned_pid().has_value(); })) << service_log();
  pid_t host = *spawned_pid();
  std::ifstream pid_file(scratch / "units" / "ZelkAppAgent.pid");
  pid_t service = 0;
  pid_file >> service;
  ASSERT_GT(service, 0);
  ::kill(service, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !process_alive(host); }));
}

TEST_F(FileBackedService, AStopSentTheMomentItStartsStillEndsTheServiceInOrder) {
  ASSERT_TRUE(manager->create_agent_service("\"" + agent_program() + "\" run"));
  ASSERT_TRUE(manager->start_agent_service());
  // No waiting for the program to get going: the stop must not kill it half-started.
  ASSERT_TRUE(stop_service_and_wait(*manager));
  auto log = service_log();
  EXPECT_NE(log.find("ZelkApp agent service starting"), std::string::npos) << log;
  EXPECT_NE(log.find("ZelkApp agent service stopped"), std::string::npos) << log;
}

// A pid file left from an earlier run whose pid now names another process:
// that process is neither reported as the service nor sent the stop.
TEST_F(FileBackedService, APidFileNamingAnotherProcessIsNotTheService) {
  ASSERT_TRUE(manager->create_agent_service("\"" + agent_program() + "\" run"));
  SpawnOptions options;
  // A live sleep process provides a pid that is not the service's.
  auto other = spawn_process({"/bin/sleep", "600"}, environment_with({}), options);
  ASSERT_TRUE(other);
  auto started = process_start_time(*other);
  ASSERT_TRUE(started);
  // Both forms are tried: the pid alone, and the pid with the sleep's real start time. A matching
  // start time alone must not make the other process count as the service.
  for (const auto& pid_file : {std::to_string(*other) + "\n",
                               std::to_string(*other) + " " + std::to_string(*started) + "\n"}) {
    SCOPED_TRACE(pid_file);
    write_all(scratch / "units" / "ZelkAppAgent.pid", pid_file);
    // In both cases the service reads as stopped, and the stop request is refused.
    EXPECT_EQ(manager->query_service_state()->current_state, kServiceStopped);
    EXPECT_FALSE(manager->request_stop());
    EXPECT_TRUE(stop_service_and_wait(*manager));
    // A false result from reap_if_ended is taken to mean the sleep is still running and was not
    // stopped.
    EXPECT_FALSE(reap_if_ended(*other)) << "the other process was signalled";
  }
  // The real service is told apart, and the other process still left alone.
  ASSERT_TRUE(manager->start_agent_service());
  EXPECT_EQ(manager->query_service_state()->current_state, kServiceRunning);
  ASSERT_TRUE(stop_service_and_wait(*manager));
  EXPECT_FALSE(reap_if_ended(*other));
  ::kill(*other, SIGKILL);
  wait_for_child(*other, 5s);
}

TEST(SystemdService, InstallsStartsAndStops) {
  // Needs systemd running and root, and skips when a ZelkAppAgent unit exists, so an installed
  // unit is never replaced or deleted.
  if (!std::filesystem::is_directory("/run/systemd/system")) {
    GTEST_SKIP() << "systemd does not run this machine; the file-backed manager stands in";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "installing a system unit needs root";
  auto manager = make_systemd_service_manager();
  if (*manager->open_agent_service()) GTEST_SKIP() << "a ZelkAppAgent unit is installed here already";
  ScratchDir scratch;
  // A plain sleep is registered as the program, so this check needs no agent configuration.
  ASSERT_TRUE(manager->create_agent_service("/bin/sleep 600"));
  ASSERT_TRUE(manager->set_service_description());
  ASSERT_TRUE(manager->set_failure_actions());
  ASSERT_TRUE(manager->start_agent_service());
  EXPECT_EQ(manager->query_service_state()->current_state, kServiceRunning);
  EXPECT_TRUE(stop_service_and_wait(*manager));
  EXPECT_EQ(manager->query_service_state()->current_state, kServiceStopped);
  EXPECT_TRUE(manager->delete_agent_service());
}

}  // namespace
}  // namespace zelk::agent
