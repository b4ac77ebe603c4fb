#pragma once
// Child processes of the agent: started from an argument list (never through
// a shell), with a chosen environment; a program's output captured whole.
//
// THREADING: any thread; the calls block only as documented.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zelk::agent {

struct SpawnOptions {
  // Killed (SIGKILL) when the thread that started it ends with its process.
  bool die_with_parent = false;
  // Reparented away from us (double fork, new session): for a service that
  // must outlive the command that started it. The returned pid is the
  // grandchild's.
  bool detach = false;
  // Standard output and error go here (appended); /dev/null when empty.
  std::string output_file;
  // SIGTERM, SIGINT and SIGHUP start blocked: a stop sent before the program
  // has set up its handler waits for it instead of killing it half-started.
  bool hold_stop_signals = false;
};

// The environment of this process with `overrides` ("NAME=value") replacing
// or adding entries.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

// Starts `argv` with `env`; the pid or the system error's text.
std::optional<pid_t> spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                   const SpawnOptions& options, std::string* error = nullptr);

struct ProgramOutput {
  int exit_code = -1;  // -1: could not run or killed by a signal
  std::string output;  // standard output and error
};
// Runs `argv` to its end with this process's environment.
ProgramOutput run_program(const std::vector<std::string>& argv);

// Whether `pid` names a live process that is not a zombie.
bool process_alive(pid_t pid);
// When the process started (clock ticks since boot, from /proc): with the
// pid, it names one process, however pids are reused later.
std::optional<unsigned long long> process_start_time(pid_t pid);
// The process's arguments as it was started (/proc/<pid>/cmdline).
std::vector<std::string> process_command_line(pid_t pid);

// Our child: reaps it when it has ended and returns its wait status.
std::optional<int> reap_if_ended(pid_t child);
// Our child: waits until it ends or `limit` passes; true when it ended.
bool wait_for_child(pid_t child, std::chrono::milliseconds limit);

}  // namespace zelk::agent
