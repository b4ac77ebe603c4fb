/*
 * Starts test programs as child processes, each in its own process group, with standard input from
 * /dev/null and standard output and error going to a log file or a pipe. The constructor opens the
 * log, spawns the program and keeps its pid. running() reaps the child with a non-blocking wait
 * and clears pid_ once it has ended. stop() sends SIGTERM, polls running() for up to five seconds,
 * then kills the group and reaps. run() is the one-shot form: it drains a pipe while polling for
 * the exit and returns the output only on a zero exit status.
 */
#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelk::e2e {
namespace {

// Everything the child needs is built before fork.
struct Launch {
  std::vector<std::string> args;
  std::vector<std::string> envs;
  std::vector<char*> argv;
  std::vector<char*> envp;
  // Inherited variables named in extra are skipped. With extra {"DISPLAY": ":5"}, an inherited
  // DISPLAY=:1 is dropped and DISPLAY=:5 is appended.
  Launch(std::vector<std::string> a, const ChildProcess::Env& extra) : args(std::move(a)) {
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos && extra.contains(entry.substr(0, eq))) continue;
      envs.push_back(entry);
    }
    // An empty value removes the variable.
    for (const auto& [k, v] : extra)
      if (!v.empty()) envs.push_back(k + "=" + v);
    // argv and envp point into args and envs, which are not changed after this, so the pointers
    // stay valid until exec as long as the Launch lives.
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// setpgid puts the child in a new group whose id is its pid, which stop() relies on for
// kill(-pid). The dup2 copies do not carry O_CLOEXEC, so they survive exec while the originals
// close. Exit status 127 means exec failed.
pid_t spawn(Launch& l, int out_fd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(out_fd, STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::execvpe(l.argv[0], l.argv.data(), l.envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const Env& env, std::filesystem::path log)
    : log_(std::move(log)) {
  Launch launch(std::move(argv), env);
  // A failed open leaves pid_ at -1, so running() returns false and stop() does nothing.
  const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  pid_ = spawn(launch, fd);
  ::close(fd);
}

ChildProcess::~ChildProcess() { stop(); }

// Once waitpid reports the exit, the child is reaped, and pid_ becomes -1 so later calls return
// early.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const bool ended = wait_until([&] { return !running(); }, std::chrono::seconds(5));
  // running() may have reaped the child during the wait. The group kill reaches processes the
  // program started; the blocking waitpid then reaps the child.
  if (!ended && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

// Works while the program still runs and returns what has been written so far.
std::string ChildProcess::output() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent closes its copy of the write end, so once the child and any inheritors exit, read
// stops returning data. The non-blocking read lets each 50 ms poll drain the pipe without
// stalling, which also keeps the child from blocking on a full pipe.
std::string ChildProcess::run(const std::vector<std::string>& argv, const Env& env, std::chrono::milliseconds limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  Launch launch(argv, env);
  const pid_t pid = spawn(launch, pipe_fds[1]);
  ::close(pipe_fds[1]);
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  std::string out;
  int status = 0;
  bool reaped = false;
  const bool ended = wait_until(
      [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        // Kept true once set, so an already reaped pid is never waited for again.
        reaped = reaped || ::waitpid(pid, &status, WNOHANG) == pid;
        return reaped;
      },
      limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    out.clear();
  } else {
    char buf[4096];
    // Picks up output written between the last poll and the exit.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
  }
  ::close(pipe_fds[0]);
  return out;
}

}  // namespace zelk::e2e
