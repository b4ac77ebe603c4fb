#pragma once
// A child program running inside a named network namespace (through
// `ip netns exec`), for the NAT tests: its stdout is read line by line with a
// time bound, its stderr (the log) is appended to a file, or with no file
// given goes where the test's own goes.
//
// The child dies with the test process (PR_SET_PDEATHSIG), and the destructor
// stops it (SIGTERM, SIGKILL after a grace), so a failing test leaves no
// program behind to hold a namespace alive.
//
// THREADING: use one NsProcess from the thread that created it; that thread
// must outlive the child (the death signal follows the forking thread).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelk::nat_testing {

class NsProcess {
 public:
  // `env` entries replace (or, with an empty value, remove) variables of this
  // process's environment. An empty `log_path` leaves stderr as it is.
  NsProcess(const std::string& netns, std::vector<std::string> argv, std::filesystem::path log_path,
            const std::map<std::string, std::string>& env = {});
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;
  ~NsProcess();

  // The next line of stdout without its newline; nullopt when none came
  // within `limit` or the child closed its stdout.
  std::optional<std::string> next_line(std::chrono::milliseconds limit);
  // The next line starting with `prefix`, skipping others, within `limit`.
  std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds limit);
  // The exit status as waitpid reports it; nullopt while still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Everything it wrote to stderr so far.
  std::string log() const;
  // Everything read from stdout so far.
  const std::string& output() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_path_;
  std::string pending_;
  std::string seen_;
};

}  // namespace zelk::nat_testing
