/*
 * Registers and controls the agent as a system service behind the ServiceManager interface.
 * make_service_manager picks a file-backed manager when ZELKAPP_SERVICE_DIR is set, or systemd
 * when its runtime directory exists. Otherwise it returns a manager whose actions report that no
 * service manager runs the machine. This file also builds the unit text and the drop-ins for the
 * description and restart policy, and splits ExecStart lines. stop_service_and_wait asks for a
 * stop, then polls the state until it reads stopped or the time limit passes.
 */
#include "zelk/agent/service_manager.hpp"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace zelk::agent {

AgentResult<void> stop_service_and_wait(ServiceManager& manager, const StopWait& wait) {
  // A refused stop request, for example one sent to a service that is not running, counts as done,
  // and no state is polled.
  if (!manager.request_stop()) return {};
  // The deadline is checked before each query. A 20 s limit with a 250 ms poll therefore allows
  // queries at 0, 0.25, ... 19.75 s (80 in all), and the check at 20 s fails.
  auto deadline = wait.now() + wait.limit;
  while (true) {
    if (wait.now() >= deadline) {
      return agent_fail(AgentError(fmt::format(
          "the service did not stop within {}s", std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count())));
    }
    auto status = manager.query_service_state();
    // A failing query ends the wait with that error rather than being retried.
    if (!status) return agent_fail(status.error());
    if (status->current_state == kServiceStopped) return {};
    // A caller-supplied sleep replaces the real one, so a fake clock can be advanced instead of
    // waiting.
    if (wait.sleep) {
      wait.sleep(wait.poll);
    } else {
      std::this_thread::sleep_for(wait.poll);
    }
  }
}

// binary_path goes after ExecStart= as given, so it must already carry its quoting, e.g.
// "\"/opt/x\" run".
std::string unit_text(std::string_view binary_path) {
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target systemd-logind.service\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=root\n"
      "ExecStart={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kServiceDisplayName, binary_path);
}

// The description is put under an X- key, which systemd accepts in a unit without acting on it.
std::string description_dropin_text() { return fmt::format("[Unit]\nX-Description={}\n", kServiceDescription); }

// Restart 5 s after every failure, for good: no start limit, so a crash
// loop (or starts at boot, by install and by hand) never leaves the agent
// down.
std::string failure_dropin_text() {
  return "[Unit]\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Restart=on-failure\n"
         "RestartSec=5\n";
}

// Splits an ExecStart value into words at runs of spaces and tabs. A word opening with a double
// quote runs to the next quote and is kept without the quotes; there are no escapes. For example,
// "\"/a b/x\" run" gives "/a b/x" and "run".
std::vector<std::string> split_exec_start(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  skip();
  while (i < line.size()) {
    std::string word;
    if (line[i] == '"') {
      auto end = line.find('"', i + 1);
      // An unclosed quote takes the rest of the line as one word.
      if (end == std::string_view::npos) end = line.size();
      word = std::string(line.substr(i + 1, end - i - 1));
      // Steps past the closing quote, or stops at the end when there was none.
      i = end == line.size() ? end : end + 1;
    } else {
      auto end = line.find_first_of(" \t", i);
      if (end == std::string_view::npos) end = line.size();
      word = std::string(line.substr(i, end - i));
      i = end;
    }
    out.push_back(std::move(word));
    skip();
  }
  return out;
}

namespace {

// No systemd: nothing here would start the agent at boot or restart it after
// a crash, so nothing is registered; what there is to report says so.
class NoServiceManager final : public ServiceManager {
 public:
  AgentResult<void> usable() override { return agent_fail(missing()); }
  AgentResult<bool> open_agent_service() override { return false; }
  AgentResult<ServiceStatus> query_service_state() override {
    return agent_fail(AgentError("QueryServiceStatus failed", missing()));
  }
  // Because request_stop fails, stop_service_and_wait treats a stop here as already done.
  AgentResult<void> request_stop() override { return agent_fail(AgentError("The service has not been started.")); }
  AgentResult<void> create_agent_service(std::string_view) override {
    return agent_fail(AgentError("CreateService failed", missing()));
  }
  AgentResult<void> repoint_agent_service(std::string_view) override {
    return agent_fail(AgentError("ChangeServiceConfig failed", missing()));
  }
  AgentResult<void> set_service_description() override {
    return agent_fail(AgentError("could not set the service description", missing()));
  }
  AgentResult<void> set_failure_actions() override {
    return agent_fail(AgentError("could not set the service failure actions", missing()));
  }
  AgentResult<void> start_agent_service() override { return agent_fail(missing()); }
  // Deleting succeeds, since nothing was ever registered.
  AgentResult<void> delete_agent_service() override { return {}; }

 private:
  static AgentError missing() {
    return AgentError(
        "cannot register the agent service: systemd does not run this machine, so nothing would start the agent "
        "at boot or restart it after a crash (a supervisor of your own may run `zelk-agent run` with INVOCATION_ID "
        "set)");
  }
};

bool set_and_not_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::unique_ptr<ServiceManager> make_service_manager(const std::filesystem::path& systemd_runtime) {
  // The override directory wins even on a machine that systemd runs.
  if (const char* dir = std::getenv("ZELKAPP_SERVICE_DIR"); dir != nullptr && *dir != '\0') {
    return make_file_service_manager(dir);
  }
  std::error_code ec;
  // The error_code overload keeps is_directory from throwing; any failed check falls through to
  // NoServiceManager.
  if (std::filesystem::is_directory(systemd_runtime, ec)) return make_systemd_service_manager();
  return std::make_unique<NoServiceManager>();
}

bool started_by_service_manager() {
  // Either INVOCATION_ID or the variable named by kStandInMarker counts, each only when set to a
  // non-empty value.
  return set_and_not_empty("INVOCATION_ID") || set_and_not_empty(std::string(kStandInMarker).c_str());
}

}  // namespace zelk::agent
