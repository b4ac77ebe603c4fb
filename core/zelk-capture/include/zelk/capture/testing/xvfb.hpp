#pragma once
// Test helper: a private Xvfb server for one test (or one suite).
//
// Xvfb::start() launches `Xvfb -displayfd` with the given screen size on a free
// display number (or on a chosen one, to bring a display back after stopping
// it; see start_apart) and returns once the server accepts connections; an error text when the
// server cannot start, which tests turn into GTEST_SKIP. The server runs with
// -noreset (what a test arranges survives its clients disconnecting) and a
// black root window.
//
// Threading: owned and used by the test's thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace zelk::capture::testing {

class Xvfb {
 public:
  struct Options {
    unsigned width = 1024;
    unsigned height = 768;
    int display = -1;  // -1: let the server pick a free number
  };

  static std::expected<std::unique_ptr<Xvfb>, std::string> start(Options opt) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    std::vector<std::string> args{"Xvfb"};
    if (opt.display >= 0) args.push_back(":" + std::to_string(opt.display));
    for (const char* a : {"-displayfd", "3", "-nolisten", "tcp", "-noreset", "-br", "-screen", "0"}) args.emplace_back(a);
    args.push_back(std::to_string(opt.width) + "x" + std::to_string(opt.height) + "x24");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = find_xvfb();
    if (path.empty()) {
      close(fds[0]);
      close(fds[1]);
      return std::unexpected(std::string("Xvfb is not installed"));
    }
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec. The server dies with the
      // test program, even when the program crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      // The server writes its display number to fd 3 once it is ready.
      if (fds[1] == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(fds[1], 3);
      }
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    if (devnull >= 0) close(devnull);
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    auto server = std::unique_ptr<Xvfb>(new Xvfb(pid));
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.empty() || number.back() != '\n') {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.empty() || number.back() != '\n') return std::unexpected(std::string("Xvfb did not start"));
    number.pop_back();
    server->number_ = std::stoi(number);
    server->name_ = ":" + number;
    return server;
  }

  // Starts on a number far above the ones -displayfd hands out, for a test
  // that stops the server and starts it again under the same name: no other
  // test's server takes that name in between.
  static std::expected<std::unique_ptr<Xvfb>, std::string> start_apart(Options opt) {
    std::string last = "no display number tried";
    for (int i = 0; i < 40; ++i) {
      opt.display = 500 + static_cast<int>((static_cast<unsigned>(getpid()) * 7u + static_cast<unsigned>(i)) % 400u);
      auto server = start(opt);
      if (server) return server;
      last = server.error();
    }
    return std::unexpected(last);
  }

  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name, e.g. ":7".
  const std::string& display() const { return name_; }
  int number() const { return number_; }

  // Ends the server and waits for it; its display number becomes free.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}

  static std::string find_xvfb() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
      std::size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(at, end - at) + "/Xvfb";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      at = end + 1;
    }
    return {};
  }
  pid_t pid_ = -1;
  int number_ = -1;
  std::string name_;
};

}  // namespace zelk::capture::testing
