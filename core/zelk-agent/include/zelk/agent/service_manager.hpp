#pragma once
// Registering, starting, stopping and querying the agent service
// ZelkAppAgent. Implementations of one small interface: systemd (the unit
// /etc/systemd/system/ZelkAppAgent.service driven through systemctl); a
// file-backed stand-in for tests, chosen only by its variable (the same unit
// files under a directory of its own; it starts the unit's ExecStart itself,
// detached, with its marker variable set, and stops it with SIGTERM); and,
// on a machine without systemd, none: nothing is registered there, since
// nothing would start the agent at boot or after a crash.
//
// The unit: Description is the display name "Brevane Service"; ExecStart is
// the binary path text the caller gives (the program in double quotes and
// " run"); automatic start is WantedBy=multi-user.target. The description and
// the restart policy are drop-ins beside it (ZelkAppAgent.service.d/), so
// that they are set as separate steps, like the registration they stand for.
//
// THREADING: blocking calls from one thread (the command line's).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zelk/agent/agent_error.hpp"

namespace zelk::agent {

inline constexpr std::string_view kServiceDisplayName = "Brevane Service";
inline constexpr std::string_view kServiceDescription =
    "Keeps this PC reachable from your paired Brevane devices after a restart, at the lock screen and during UAC "
    "prompts, by running a session host as SYSTEM in the active console session.";

enum ServiceStateValue : std::uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};

struct ServiceStatus {
  std::uint32_t service_type = 0x10;
  std::uint32_t current_state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
};

// The variable the file-backed stand-in sets for the service it starts, as
// systemd sets INVOCATION_ID: `run` refuses to start without one of them.
inline constexpr std::string_view kStandInMarker = "ZELKAPP_SERVICE_INVOCATION";

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether a service can be registered here at all; install asks first,
  // before it changes anything.
  virtual AgentResult<void> usable() { return {}; }
  // Whether the service is registered ("OpenService failed" when that cannot be told).
  virtual AgentResult<bool> open_agent_service() = 0;
  // "QueryServiceStatus failed"
  virtual AgentResult<ServiceStatus> query_service_state() = 0;
  // Asks the service to stop without waiting; fails when it is not running.
  virtual AgentResult<void> request_stop() = 0;
  // "CreateService failed"; prints "Registered service ZelkAppAgent (Brevane Service)."
  virtual AgentResult<void> create_agent_service(std::string_view binary_path) = 0;
  // "ChangeServiceConfig failed"
  virtual AgentResult<void> repoint_agent_service(std::string_view binary_path) = 0;
  // "could not set the service description"
  virtual AgentResult<void> set_service_description() = 0;
  // "could not set the service failure actions"
  virtual AgentResult<void> set_failure_actions() = 0;
  // The bare system error (no message of its own).
  virtual AgentResult<void> start_agent_service() = 0;
  // Unregisters the service (it should be stopped first).
  virtual AgentResult<void> delete_agent_service() = 0;
};

struct StopWait {
  std::chrono::milliseconds limit{20000};
  std::chrono::milliseconds poll{250};
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep;  // the real sleep when empty
};

// Stop request (a refused one is success at once), then polls until the
// service is stopped; "the service did not stop within 20s" after the limit.
AgentResult<void> stop_service_and_wait(ServiceManager& manager, const StopWait& wait = {});

// The systemd manager over /etc/systemd/system (or `unit_dir`).
std::unique_ptr<ServiceManager> make_systemd_service_manager(
    std::filesystem::path unit_dir = "/etc/systemd/system");
// The file-backed manager over `dir`.
std::unique_ptr<ServiceManager> make_file_service_manager(std::filesystem::path dir);
// ZELKAPP_SERVICE_DIR set: the file-backed stand-in over that directory.
// Else systemd when it runs this machine (`systemd_runtime`, normally
// /run/systemd/system, exists), else the manager that registers nothing and
// whose usable() says why.
std::unique_ptr<ServiceManager> make_service_manager(
    const std::filesystem::path& systemd_runtime = "/run/systemd/system");

// Whether a service manager started this process: systemd's INVOCATION_ID
// or the stand-in's marker is set (to anything but the empty text).
bool started_by_service_manager();

// The unit files' texts.
std::string unit_text(std::string_view binary_path);
std::string description_dropin_text();
std::string failure_dropin_text();
// The arguments of a unit's ExecStart line: a double-quoted or plain first
// word, then words split at blanks.
std::vector<std::string> split_exec_start(std::string_view line);

}  // namespace zelk::agent
