#pragma once
// The service's only job: keep exactly one session host ("<program> host")
// alive in the active graphical session. Every tick (1 s) it looks at the
// session and at its child: a child that ended is restarted no sooner than
// 5 s later (a failed start likewise); when the session changes, the child
// is ended and started at once in the new session; on stop the child is
// ended. Ending a child: SIGTERM (the session host then ends its viewer's
// session), and SIGKILL when it has not exited within 5 s. The child also dies with the
// service's supervising thread (PR_SET_PDEATHSIG), so no exit path of the
// service leaves a session host behind.
//
// THREADING: run() blocks its thread until the StopEvent is set (from any
// thread); the child is only touched from run()'s thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include <sys/types.h>

#include "zelk/agent/agent_error.hpp"
#include "zelk/agent/console_session.hpp"

namespace zelk::agent {

class StopEvent {
 public:
  void set();
  // True when set before `limit` passed.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

struct SupervisorTimings {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds restart_delay{5000};
  std::chrono::milliseconds terminate_wait{5000};
};

struct HostHelper {
  pid_t pid = 0;
  std::uint32_t session = 0;
};

// Starts "<program> host" with the session's DISPLAY, XAUTHORITY and
// XDG_SESSION_ID added to this process's environment.
AgentResult<HostHelper> spawn_host_helper(const std::filesystem::path& program, const ConsoleSession& session);

class Supervisor {
 public:
  Supervisor(std::filesystem::path program, SessionSource& sessions, SupervisorTimings timings = {})
      : program_(std::move(program)), sessions_(sessions), timings_(timings) {}

  void run(const StopEvent& stop);

 private:
  void end_helper();

  std::filesystem::path program_;
  SessionSource& sessions_;
  SupervisorTimings timings_;
  std::optional<HostHelper> helper_;
};

}  // namespace zelk::agent
