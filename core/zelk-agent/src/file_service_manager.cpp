// The file-backed service manager: the unit files under a directory of its
// own, the running service's pid and start time in ZelkAppAgent.pid beside
// them. Starting runs the unit's ExecStart detached (its output appended to
// ZelkAppAgent.out, the stand-in's marker in its environment) with the stop
// signals held until the service takes them; stopping sends SIGTERM. A pid
// counts only while it is still the process started (same start time, same
// command line): a stale file names nobody, so no other process is reported
// or signalled. A stop request that is not yet done reads as STOP_PENDING.
#include <csignal>
#include <cstdio>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>

#include "process.hpp"
#include "unit_files.hpp"
#include "zelk/agent/service_manager.hpp"

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

class FileServiceManager final : public ServiceManager {
 public:
  explicit FileServiceManager(fs::path dir) : dir_(std::move(dir)), files_(dir_) {}

  AgentResult<bool> open_agent_service() override { return files_.exists(); }

  AgentResult<ServiceStatus> query_service_state() override {
    if (!files_.exists()) {
      return agent_fail(AgentError("QueryServiceStatus failed", "The specified service does not exist as an installed service."));
    }
    ServiceStatus status;
    auto pid = running_pid();
    if (pid) {
      status.current_state = fs::exists(stop_marker()) ? kServiceStopPending : kServiceRunning;
      if (status.current_state == kServiceRunning) status.controls_accepted = 0x85;
    }
    return status;
  }

  AgentResult<void> request_stop() override {
    auto pid = running_pid();
    if (!pid) return agent_fail(AgentError("The service has not been started."));
    std::ofstream(stop_marker()) << *pid << "\n";
    if (::kill(*pid, SIGTERM) != 0) {
      return agent_fail(AgentError(std::error_code(errno, std::generic_category()).message()));
    }
    return {};
  }

  AgentResult<void> create_agent_service(std::string_view binary_path) override {
    if (files_.exists()) return agent_fail(AgentError("CreateService failed", "The specified service already exists."));
    if (auto w = files_.write_unit(binary_path); !w) return agent_fail(AgentError("CreateService failed", w.error()));
    std::fputs(fmt::format("Registered service ZelkAppAgent ({}).\n", kServiceDisplayName).c_str(), stdout);
    std::fflush(stdout);
    return {};
  }

  AgentResult<void> repoint_agent_service(std::string_view binary_path) override {
    if (auto w = files_.write_unit(binary_path); !w) {
      return agent_fail(AgentError("ChangeServiceConfig failed", w.error()));
    }
    return {};
  }

  AgentResult<void> set_service_description() override {
    if (auto w = files_.write_dropin("description.conf", description_dropin_text()); !w) {
      return agent_fail(AgentError("could not set the service description", w.error()));
    }
    return {};
  }

  AgentResult<void> set_failure_actions() override {
    if (auto w = files_.write_dropin("failure.conf", failure_dropin_text()); !w) {
      return agent_fail(AgentError("could not set the service failure actions", w.error()));
    }
    return {};
  }

  AgentResult<void> start_agent_service() override {
    auto exec = files_.exec_start();
    if (!exec) return agent_fail(AgentError("The specified service does not exist as an installed service."));
    if (running_pid()) return agent_fail(AgentError("An instance of the service is already running."));
    auto argv = split_exec_start(*exec);
    if (argv.empty()) return agent_fail(AgentError("The service has no program to start."));
    std::error_code ec;
    fs::remove(stop_marker(), ec);
    SpawnOptions options;
    options.detach = true;
    // As a service manager would, deliver a stop only once the service can take it.
    options.hold_stop_signals = true;
    options.output_file = output_file().string();
    std::string error;
    auto pid = spawn_process(argv, environment_with({std::string(kStandInMarker) + "=file-backed"}), options, &error);
    if (!pid) return agent_fail(AgentError(error));
    // The start time is the process's from its fork: it holds across the exec.
    auto started = process_start_time(*pid);
    std::ofstream(pid_file()) << *pid << " " << started.value_or(0) << "\n";
    return {};
  }

  // Everything this manager made goes, its folder too once empty.
  AgentResult<void> delete_agent_service() override {
    std::error_code ec;
    fs::remove(pid_file(), ec);
    fs::remove(stop_marker(), ec);
    fs::remove(output_file(), ec);
    if (auto r = files_.remove(); !r) return r;
    ::rmdir(dir_.c_str());
    return {};
  }

 private:
  fs::path pid_file() const { return dir_ / "ZelkAppAgent.pid"; }
  fs::path stop_marker() const { return dir_ / "ZelkAppAgent.stopping"; }
  fs::path output_file() const { return dir_ / "ZelkAppAgent.out"; }

  // The service's pid while that process runs; none for a pid file that
  // names another process (the service ended and the pid was reused).
  std::optional<pid_t> running_pid() const {
    std::ifstream in(pid_file());
    long pid = 0;
    unsigned long long started = 0;
    if (!(in >> pid >> started) || pid <= 0 || started == 0) return std::nullopt;
    auto p = static_cast<pid_t>(pid);
    if (!process_alive(p) || process_start_time(p) != started) return std::nullopt;
    auto exec = files_.exec_start();
    if (!exec || process_command_line(p) != split_exec_start(*exec)) return std::nullopt;
    return p;
  }

  fs::path dir_;
  UnitFiles files_;
};

}  // namespace

std::unique_ptr<ServiceManager> make_file_service_manager(fs::path dir) {
  return std::make_unique<FileServiceManager>(std::move(dir));
}

}  // namespace zelk::agent
