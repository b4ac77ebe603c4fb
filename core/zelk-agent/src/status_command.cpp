// `zelk-agent status`: the service's state, the configuration, this PC's
// registration and where the identity and logs are.
#include <cstdio>
#include <string>

#include "zelk/agent/agent_commands.hpp"
#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/agent/agent_state.hpp"

namespace zelk::agent {
namespace {

// Turns the agent's service state constants into words; any value other than the four listed shows
// as "other".
std::string service_state_text(std::uint32_t state) {
  switch (state) {
    case kServiceStopped: return "stopped";
    case kServiceStartPending: return "starting";
    case kServiceStopPending: return "stopping";
    case kServiceRunning: return "running";
    default: return "other";
  }
}

// Gives one of three lines: the query itself failed, the service is not installed, or its state
// and exit code (or why the state is unavailable).
std::string service_line(ServiceManager& services) {
  const std::string name(kServiceName);
  auto installed = services.open_agent_service();
  if (!installed) return "cannot query the SCM: " + installed.error().message();
  if (!*installed) return name + " is NOT installed";
  auto status = services.query_service_state();
  if (!status) return name + " is installed, status unavailable: " + status.error().message();
  return name + " is " + service_state_text(status->current_state) + " (win32 exit code " +
         std::to_string(status->win32_exit_code) + ")";
}

}  // namespace

// Prints five labelled lines; a config that cannot be parsed prints its error in place of the
// summary.
void show_status(ServiceManager& services) {
  std::printf("Service:   %s\n", service_line(services).c_str());
  auto path = config_path();
  if (auto config = parse_config(path)) {
    std::printf("Config:    %s\n           %s\n", path.c_str(), config_summary(*config).c_str());
  } else {
    std::printf("Config:    %s\n", config.error().message().c_str());
  }
  auto state = read_agent_state(state_path());
  // A missing state file and one with an empty device id both count as not yet registered.
  if (!state || state->device_id.empty()) {
    std::printf("Device id: not registered yet (the host helper writes it once it reaches the rendezvous)\n");
  } else {
    std::printf("Device id: %s (registered at unix %lld, session %u)\n", state->device_id.c_str(),
                static_cast<long long>(state->registered_at), static_cast<unsigned>(state->session_id));
  }
  std::printf("Identity:  %s\n", identity_seed_path().c_str());
  std::printf("Logs:      %s\n", logs_dir().c_str());
  // Flushed so the report is complete even if the process ends abruptly after this.
  std::fflush(stdout);
}

}  // namespace zelk::agent
