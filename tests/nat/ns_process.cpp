/*
 * Runs a program inside a named network namespace by forking and exec'ing `ip netns exec`, with
 * its stdout on a pipe and its stderr on an appended log file or the inherited stderr. The
 * constructor builds argv and the environment before fork, then keeps the child pid and the pipe's
 * read end. next_line buffers pipe reads into pending_ and seen_, and line_starting filters its
 * lines. wait polls waitpid and caches the status, stop signals and reaps, and the destructor
 * stops the child before closing the pipe.
 */
#include "ns_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelk::nat_testing {

NsProcess::NsProcess(const std::string& netns, std::vector<std::string> argv, std::filesystem::path log_path,
                     const std::map<std::string, std::string>& env)
    : log_path_(std::move(log_path)) {
  std::vector<std::string> args = {"ip", "netns", "exec", netns};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // The name is the text before the first '=', or the whole entry if there is none; an inherited
    // entry with a name in `env` is always dropped, so an empty value (skipped below) removes the
    // variable.
    if (env.contains(entry.substr(0, entry.find('=')))) continue;
    env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) env_strings.push_back(name + "=" + value);
  }
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  // Both ends are close-on-exec; dup2 onto STDOUT_FILENO gives the child a copy without that flag,
  // so only fd 1 survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int log_fd =
      log_path_.empty() ? STDERR_FILENO : ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("cannot open " + log_path_.string());
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent went before prctl took effect
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Only a descriptor opened here is closed; STDERR_FILENO is this process's own.
  if (log_fd != STDERR_FILENO) ::close(log_fd);
  if (pid < 0) {
    ::close(out[0]);
    throw std::runtime_error("fork failed");
  }
  pid_ = pid;
  stdout_fd_ = out[0];
}

NsProcess::~NsProcess() {
  stop();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::optional<std::string> NsProcess::next_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With a zero limit, only lines already in pending_ are returned, e.g. buffered "a\nb" yields
    // "a" and keeps "b".
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EOF or a read error ends the pipe; the loop then still hands out complete buffered lines
    // before returning nullopt.
    if (n <= 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
      continue;  // a last line without a newline is dropped: every line we wait for has one
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    seen_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> NsProcess::line_starting(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The clamp keeps the limit non-negative after the deadline, so buffered lines are still
    // scanned without further waiting.
    auto line = next_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
  }
}

std::optional<int> NsProcess::wait(std::chrono::milliseconds limit) {
  // A reaped child's status is cached, so repeated calls (and calls after stop) return it again.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      pid_ = -1;
      return status_;
    }
    // EINTR retries; any other failure, such as no such child, gives nullopt.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polling for a child's exit: there is no descriptor to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void NsProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A successful wait sets pid_ to -1, so SIGKILL is sent only if the child outlived the grace
  // period.
  if (wait(grace)) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Blocking reap after SIGKILL, retried when a signal interrupts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  pid_ = -1;
}

std::string NsProcess::log() const {
  if (log_path_.empty()) return "";
  // The whole file is reread on each call, so the result includes everything appended up to now.
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zelk::nat_testing
