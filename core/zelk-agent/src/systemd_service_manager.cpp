// The systemd service manager: the unit files in the system unit directory,
// every other operation through systemctl with an argument list.
#include <cstdio>

#include <fmt/format.h>

#include "process.hpp"
#include "unit_files.hpp"
#include "zelk/agent/service_manager.hpp"

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUnit = "ZelkAppAgent.service";

// Strips only trailing newlines, spaces and carriage returns; leading whitespace stays.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Runs systemctl by its absolute path; on a non-zero exit its trimmed output becomes the error, or
// "systemctl exited with status N" if it printed nothing.
AgentResult<std::string> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "/bin/systemctl");
  auto r = run_program(args);
  if (r.exit_code != 0) {
    auto text = trimmed(r.output);
    if (text.empty()) text = fmt::format("systemctl exited with status {}", r.exit_code);
    return agent_fail(AgentError(text));
  }
  return trimmed(r.output);
}

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(fs::path dir) : files_(std::move(dir)) {}

  // Installed means the unit file exists; systemctl is not asked.
  AgentResult<bool> open_agent_service() override { return files_.exists(); }

  // Maps ActiveState: active or reloading is running, with controls_accepted set; activating is
  // start pending; deactivating is stop pending; any other value leaves the default-constructed
  // state.
  AgentResult<ServiceStatus> query_service_state() override {
    auto state = systemctl({"show", std::string(kUnit), "--property=ActiveState", "--value"});
    if (!state) return agent_fail(AgentError("QueryServiceStatus failed", state.error()));
    ServiceStatus status;
    if (*state == "active" || *state == "reloading") {
      status.current_state = kServiceRunning;
      status.controls_accepted = 0x85;
    } else if (*state == "activating") {
      status.current_state = kServiceStartPending;
    } else if (*state == "deactivating") {
      status.current_state = kServiceStopPending;
    }
    return status;
  }

  AgentResult<void> request_stop() override {
    auto status = query_service_state();
    if (!status) return agent_fail(status.error());
    // Refused when already stopped; --no-block returns without waiting for the stop to finish.
    if (status->current_state == kServiceStopped) return agent_fail(AgentError("The service has not been started."));
    auto r = systemctl({"stop", "--no-block", std::string(kUnit)});
    if (!r) return agent_fail(r.error());
    return {};
  }

  AgentResult<void> create_agent_service(std::string_view binary_path) override {
    // Fails if the unit file already exists; otherwise writes, reloads and enables it, then prints
    // a confirmation.
    if (files_.exists()) return agent_fail(AgentError("CreateService failed", "The specified service already exists."));
    if (auto r = register_unit(binary_path); !r) return agent_fail(AgentError("CreateService failed", r.error()));
    std::fputs(fmt::format("Registered service ZelkAppAgent ({}).\n", kServiceDisplayName).c_str(), stdout);
    std::fflush(stdout);
    return {};
  }

  AgentResult<void> repoint_agent_service(std::string_view binary_path) override {
    // Rewrites the unit whether or not it exists, again followed by reload and enable.
    if (auto r = register_unit(binary_path); !r) return agent_fail(AgentError("ChangeServiceConfig failed", r.error()));
    return {};
  }

  AgentResult<void> set_service_description() override {
    // Each drop-in is written and followed by a daemon-reload, so systemd picks it up.
    auto r = write_and_reload("description.conf", description_dropin_text());
    if (!r) return agent_fail(AgentError("could not set the service description", r.error()));
    return {};
  }

  AgentResult<void> set_failure_actions() override {
    auto r = write_and_reload("failure.conf", failure_dropin_text());
    if (!r) return agent_fail(AgentError("could not set the service failure actions", r.error()));
    return {};
  }

  AgentResult<void> start_agent_service() override {
    auto status = query_service_state();
    // A failed status query does not block the start; only a service already running is refused.
    if (status && status->current_state == kServiceRunning) {
      return agent_fail(AgentError("An instance of the service is already running."));
    }
    auto r = systemctl({"start", std::string(kUnit)});
    if (!r) return agent_fail(r.error());
    return {};
  }

  AgentResult<void> delete_agent_service() override {
    (void)systemctl({"disable", std::string(kUnit)});
    // A failure to remove the files is returned as is, before any reload.
    if (auto r = files_.remove(); !r) return r;
    auto r = systemctl({"daemon-reload"});
    if (!r) return agent_fail(r.error());
    return {};
  }

 private:
  // Order matters: the unit is written, daemon-reload makes systemd see it, then enable; the first
  // failure stops the rest.
  AgentResult<void> register_unit(std::string_view binary_path) {
    if (auto w = files_.write_unit(binary_path); !w) return w;
    if (auto r = systemctl({"daemon-reload"}); !r) return agent_fail(r.error());
    if (auto r = systemctl({"enable", std::string(kUnit)}); !r) return agent_fail(r.error());
    return {};
  }

  AgentResult<void> write_and_reload(std::string_view name, std::string_view text) {
    if (auto w = files_.write_dropin(name, text); !w) return w;
    if (auto r = systemctl({"daemon-reload"}); !r) return agent_fail(r.error());
    return {};
  }

  UnitFiles files_;
};

}  // namespace

// The unit files are kept under the given directory.
std::unique_ptr<ServiceManager> make_systemd_service_manager(fs::path unit_dir) {
  return std::make_unique<SystemdServiceManager>(std::move(unit_dir));
}

}  // namespace zelk::agent
