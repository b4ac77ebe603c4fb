#pragma once
// The service entry (`zelk-agent run`): reports its state, runs the
// supervisor until SIGTERM or SIGINT (the service manager's stop and the
// system's shutdown) and ends its session host before it returns. SIGHUP
// stands for a session change notification (logged only; the supervisor
// polls the session every tick).
//
// THREADING: run_service blocks the calling thread (the supervisor runs
// there); one more thread waits for the signals, which are blocked in every
// other thread.

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "zelk/agent/supervisor.hpp"

namespace zelk::agent {

// The check-point counter of the states reported, as the service manager
// would see it.
class ServiceStatusBoard {
 public:
  // Records a report: reports with a wait hint advance the check-point,
  // others reset it to 0.
  void report(std::uint32_t state, std::uint32_t controls, std::uint32_t wait_hint);
  std::uint32_t check_point() const { return check_point_.load(); }

 private:
  std::atomic<std::uint32_t> check_point_{0};
};

struct ServiceOptions {
  // The program the session host runs; this program when empty.
  std::filesystem::path program;
  SupervisorTimings timings{};
};

// Returns the process's exit status (0).
int run_service(const ServiceOptions& options = {});

}  // namespace zelk::agent
