/*
 * Starts child processes with fork and execve, never through a shell, and reads facts about
 * processes from /proc. spawn_process passes the started pid back through one close-on-exec pipe
 * and an exec failure's errno through another. The parent learns the outcome without waiting,
 * except on a detached start, where it reaps the intermediate child. run_program builds on it with
 * a temporary output file and a blocking wait, and reap_if_ended and wait_for_child poll a child
 * with WNOHANG.
 */
#include "process.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelk::agent {
namespace {

// The pointers borrow from v's strings and stay valid only while v lives unchanged. The trailing
// nullptr ends the array as execve expects.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // name keeps the '=', so an override "PATH=/x" replaces "PATH=/usr/bin" but not "PATHEXT=a".
    // An entry with no '=' gets an empty name, which every override matches.
    auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || std::string_view(o).starts_with(name);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

std::optional<pid_t> spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                   const SpawnOptions& options, std::string* error) {
  if (argv.empty()) return std::nullopt;
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  const char* out_path = options.output_file.empty() ? "/dev/null" : options.output_file.c_str();
  // The grandchild's pid travels back through this pipe when detaching; an
  // exec failure's errno through the second.
  int pid_pipe[2];
  int err_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    return std::nullopt;
  }
  // Taken before the fork so the child can tell whether the parent that started it has already
  // ended.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {pid_pipe[0], pid_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    if (error) *error = std::strerror(e);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (options.detach) {
      ::setsid();
      // The intermediate child reports the grandchild's pid and exits 0, or exits 127 if the fork
      // failed. Only the grandchild goes on to exec.
      pid_t grandchild = ::fork();
      if (grandchild != 0) {
        if (grandchild > 0) (void)!::write(pid_pipe[1], &grandchild, sizeof grandchild);
        ::_exit(grandchild > 0 ? 0 : 127);
      }
    } else {
      pid_t self = ::getpid();
      (void)!::write(pid_pipe[1], &self, sizeof self);
    }
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before the prctl took effect, no signal will come, so the child exits
      // by itself.
      if (::getppid() != parent) ::_exit(127);
    }
    sigset_t held;
    sigemptyset(&held);
    if (options.hold_stop_signals) {
      sigaddset(&held, SIGTERM);
      sigaddset(&held, SIGINT);
      sigaddset(&held, SIGHUP);
    }
    ::sigprocmask(SIG_SETMASK, &held, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve failed. A successful exec closes err_pipe's write end through
    // O_CLOEXEC instead.
    int e = errno;
    (void)!::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(pid_pipe[1]);
  ::close(err_pipe[1]);
  pid_t started = -1;
  ssize_t n;
  do {
    // Reads zero bytes, leaving started at -1, when the child ended before writing a pid.
    n = ::read(pid_pipe[0], &started, sizeof started);
  } while (n < 0 && errno == EINTR);
  ::close(pid_pipe[0]);
  int exec_errno = 0;
  do {
    n = ::read(err_pipe[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (options.detach) ::waitpid(pid, nullptr, 0);
  // A full errno means exec failed; a zero-byte read means the exec went through.
  if (n == sizeof exec_errno) {
    if (!options.detach) ::waitpid(pid, nullptr, 0);
    if (error) *error = std::strerror(exec_errno);
    return std::nullopt;
  }
  if (started <= 0) {
    if (error) *error = "the process could not be started";
    return std::nullopt;
  }
  return started;
}

ProgramOutput run_program(const std::vector<std::string>& argv) {
  char path[] = "/tmp/zelk-agent-run-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  ProgramOutput result;
  SpawnOptions options;
  options.output_file = path;
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // If the spawn fails, its error text lands in output and exit_code stays -1.
  if (auto pid = spawn_process(argv, env, options, &result.output)) {
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal leaves exit_code at -1.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    std::ifstream in(path, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ::unlink(path);
  return result;
}

bool process_alive(pid_t pid) {
  // EPERM from kill(pid, 0) means the process exists under another user, so it counts as alive.
  if (pid <= 0 || ::kill(pid, 0) != 0) return errno == EPERM && pid > 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  // The state sits two characters after the last ')'. In "12 (a) b) S 1" it is S. A line too short
  // to hold it counts as alive.
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

std::optional<unsigned long long> process_start_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(stat, line)) return std::nullopt;
  // The name in parentheses may hold blanks; fields count from after it,
  // where the state is field 3 and the start time field 22.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Reads fields 3 through 22 in turn, so field holds the start time when the loop ends.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  unsigned long long ticks = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  // A partial parse, such as one with trailing text, is rejected.
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

std::vector<std::string> process_command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (pid > 0 && std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

std::optional<int> reap_if_ended(pid_t child) {
  int status = 0;
  pid_t r = ::waitpid(child, &status, WNOHANG);
  if (r == child) return status;
  // This lets a child reaped elsewhere end wait_for_child at once instead of at its limit.
  if (r < 0 && errno == ECHILD) return 0;  // already reaped or not ours
  return std::nullopt;
}

bool wait_for_child(pid_t child, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (reap_if_ended(child)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polls every 10 ms, so the limit may be overrun by about that much.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zelk::agent
