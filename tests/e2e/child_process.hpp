// ChildProcess: one program the end-to-end test starts (an X server, the
// rendezvous server, an application window, the input probe), with its own
// environment and its output in a file. The destructor stops it (SIGTERM, then
// SIGKILL) and reaps it. Only the test's thread touches it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zelk::e2e {

class ChildProcess {
 public:
  using Env = std::map<std::string, std::string>;

  // Starts argv[0] (looked up in PATH) with the test's environment plus `env`
  // (an empty value removes a variable);
  // standard output and error go to `log`.
  ChildProcess(std::vector<std::string> argv, const Env& env, std::filesystem::path log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  // The program's process id (-1 once it has ended and been reaped).
  pid_t pid() const { return pid_; }
  std::string output() const;
  const std::filesystem::path& log() const { return log_; }
  // Stops the program and waits for it.
  void stop();

  // Runs a program to its end and returns its standard output (empty when it
  // fails or takes longer than `limit`).
  static std::string run(const std::vector<std::string>& argv, const Env& env,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// Polls `done` every few milliseconds until it holds or `limit` has passed.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit);

}  // namespace zelk::e2e

#include <thread>

namespace zelk::e2e {
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
}  // namespace zelk::e2e
