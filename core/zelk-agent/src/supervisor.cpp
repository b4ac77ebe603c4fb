/*
 * Keeps one host helper process running in the active console session: `run` polls every tick,
 * restarts a helper that exited after a delay, moves it at once when the console session changes,
 * and ends it when the StopEvent is set or the function is left. The helper is started with the
 * session's display variables and set to die with its parent. StopEvent is a flag guarded by a
 * mutex and condition variable, set from another thread and polled by `run` as its tick timer.
 * Ending a helper sends SIGTERM, then SIGKILL if it has not exited within terminate_wait.
 */
#include "zelk/agent/supervisor.hpp"

#include <csignal>

#include <fmt/format.h>

#include "process.hpp"
#include "zelk/agent/agent_config.hpp"
#include "zelk/base/log.hpp"

namespace zelk::agent {
namespace {

constexpr std::string_view kTarget = "zelk_agent::service::imp";
constexpr std::string_view kSpawnTarget = "zelk_agent::spawn::imp";

}  // namespace

// The flag is set under the lock before notifying, so a waiter cannot miss it; it is never
// cleared.
void StopEvent::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool StopEvent::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // True as soon as the flag is set (at once if already set), false after `limit`; the predicate
  // covers spurious wakeups.
  return cv_.wait_for(lock, limit, [&] { return set_; });
}

AgentResult<HostHelper> spawn_host_helper(const std::filesystem::path& program, const ConsoleSession& session) {
  std::vector<std::string> overrides{"DISPLAY=" + session.display, "XDG_SESSION_ID=" + std::to_string(session.id)};
  // XAUTHORITY is passed only when the session names one.
  if (!session.xauthority.empty()) overrides.push_back("XAUTHORITY=" + session.xauthority);
  SpawnOptions options;
  options.die_with_parent = true;
  std::string error;
  auto pid = spawn_process({program.string(), "host"}, environment_with(overrides), options, &error);
  if (!pid) {
    return agent_fail(AgentError(fmt::format("starting the session host in session {} failed", session.id), error));
  }
  log::info(kSpawnTarget, "spawned host helper into console session",
            {log::kv("pid", *pid), log::kv("session", session.id)});
  return HostHelper{*pid, session.id};
}

// A stop first, so the session host can tell its viewer the session ended;
// a kill when it has not ended within the wait.
void Supervisor::end_helper() {
  ::kill(helper_->pid, SIGTERM);
  // If the helper has not exited after SIGTERM within terminate_wait, SIGKILL follows with a
  // second wait; helper_ is cleared either way.
  if (!wait_for_child(helper_->pid, timings_.terminate_wait)) {
    ::kill(helper_->pid, SIGKILL);
    wait_for_child(helper_->pid, timings_.terminate_wait);
  }
  helper_.reset();
}

void Supervisor::run(const StopEvent& stop) {
  if (auto config = load_config()) {
    log::info(kTarget, "agent configuration loaded", {log::display("config", config_summary(*config))});
  } else {
    log::error(kTarget, "agent configuration is missing or invalid", {log::display("error", config.error().message())});
  }
  // Whatever way this function is left, a fault included, the child ends.
  struct EndOnExit {
    Supervisor& self;
    ~EndOnExit() {
      if (self.helper_) self.end_helper();
    }
  } end_on_exit{*this};
  using clock = std::chrono::steady_clock;
  // Starts at now, so the first helper is spawned on the first tick that finds a console session.
  auto not_before = clock::now();
  while (!stop.wait_for(timings_.tick)) {
    auto console = sessions_.active_session();
    if (helper_) {
      // A helper that exited is not replaced before restart_delay has passed, e.g. 200 ms with a
      // 20 ms tick waits about ten ticks.
      if (reap_if_ended(helper_->pid)) {
        log::warn(kTarget, "host helper exited", {log::kv("pid", helper_->pid), log::kv("session", helper_->session)});
        helper_.reset();
        not_before = clock::now() + timings_.restart_delay;
      } else if (console && console->id != helper_->session) {
        log::info(kTarget, "console session changed; moving the host helper",
                  {log::kv("from", helper_->session), log::kv("to", console->id), log::kv("pid", helper_->pid)});
        end_helper();
        not_before = clock::now();
      }
    }
    // A spawn needs no helper, a console session and the delay elapsed; a failed spawn is retried
    // after restart_delay.
    if (!helper_ && console && clock::now() >= not_before) {
      auto spawned = spawn_host_helper(program_, *console);
      if (spawned) {
        helper_ = *spawned;
      } else {
        log::warn(kTarget, "cannot spawn the host helper",
                  {log::display("error", spawned.error().message()), log::kv("session", console->id)});
        not_before = clock::now() + timings_.restart_delay;
      }
    }
  }
  if (helper_) {
    log::info(kTarget, "stopping the host helper", {log::kv("pid", helper_->pid)});
    end_helper();
  }
}

}  // namespace zelk::agent
