/*
 * Runs the agent as a long-lived service. It blocks SIGTERM, SIGINT and SIGHUP, and a handler
 * thread turns SIGTERM or SIGINT into a set StopEvent. Meanwhile the main thread runs a Supervisor
 * over the session source until that event is set. ServiceStatusBoard only logs the states it is
 * told, with a check point that counts up while a wait hint is given. An exception escaping the
 * supervisor is logged and swallowed, and the handler thread is joined before returning 0.
 */
#include "zelk/agent/service_main.hpp"

#include <csignal>
#include <exception>
#include <thread>
#include <typeinfo>

#include <pthread.h>
#include <unistd.h>

#include "zelk/agent/agent_paths.hpp"
#include "zelk/agent/console_session.hpp"
#include "zelk/base/log.hpp"

namespace zelk::agent {
namespace {

constexpr std::string_view kTarget = "zelk_agent::service::imp";
constexpr std::uint32_t kAcceptsStopShutdownSessionChange = 0x85;

}  // namespace

void ServiceStatusBoard::report(std::uint32_t state, std::uint32_t controls, std::uint32_t wait_hint) {
  // Each report with a wait hint takes the next check point, so successive pending reports log 1,
  // 2, 3. A zero hint logs 0 and resets the counter, so the next pending state starts again at 1.
  std::uint32_t point = wait_hint != 0 ? check_point_.fetch_add(1) + 1 : 0;
  if (wait_hint == 0) check_point_.store(0);
  log::debug(kTarget, "service status", {log::kv("state", state), log::kv("controls", controls),
                                         log::kv("check_point", point), log::kv("wait_hint", wait_hint)});
}

int run_service(const ServiceOptions& options) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // The mask is set before the handler thread exists, so that thread inherits it. The signals then
  // stay pending for sigtimedwait instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ServiceStatusBoard board;
  StopEvent stop;
  std::atomic<bool> done{false};
  board.report(2, 0, 3000);  // start pending

  // The control handler: stop and shutdown arrive as signals.
  std::thread handler([&] {
    // The 200 ms timeout bounds how long the handler takes to notice done once the supervisor has
    // returned.
    timespec poll{0, 200'000'000};
    while (!done.load()) {
      int sig = ::sigtimedwait(&signals, nullptr, &poll);
      if (sig == SIGTERM || sig == SIGINT) {
        board.report(3, 0, 10000);  // stop pending
        stop.set();
      } else if (sig == SIGHUP) {
        log::debug(kTarget, "session change notification");
      }
    }
  });

  log::info(kTarget, "ZelkApp agent service starting",
            {log::kv("pid", ::getpid()), log::text("version", kAgentVersion)});
  board.report(4, kAcceptsStopShutdownSessionChange, 0);  // running

  try {
    std::filesystem::path program = options.program;
    std::error_code ec;
    // With no program configured, the binary's own path is read from /proc/self/exe; on failure,
    // nothing is spawned.
    if (program.empty()) program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      log::error(kTarget, "cannot determine our own path; nothing to spawn", {log::display("error", ec.message())});
    } else {
      auto sessions = make_session_source();
      Supervisor supervisor(program, *sessions, options.timings);
      supervisor.run(stop);
    }
  } catch (const std::exception& e) {
    // Only the exception's type name is logged, not its message.
    log::error(kTarget, "the agent supervisor panicked", {log::display("panic", typeid(e).name())});
  } catch (...) {
    log::error(kTarget, "the agent supervisor panicked", {log::display("panic", "Any { .. }")});
  }

  // Reached after a normal return, a caught exception or a failed path lookup, so the stopped
  // state is reported in every case.
  board.report(1, 0, 0);  // stopped
  log::info(kTarget, "ZelkApp agent service stopped");
  // done must be set before the join, or the handler loop would never end.
  done.store(true);
  handler.join();
  return 0;
}

}  // namespace zelk::agent
