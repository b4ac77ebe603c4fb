#pragma once
// A test fixture that runs the real zelk-rendezvous program as a child process
// on 127.0.0.1 with OS-chosen ports and a private data directory, so tests
// (the server's own and other components' engine tests) talk to the real
// thing over real QUIC.
//
//   zelk::rendezvous::testing::RendezvousProcess server;          // started
//   engine_config.rendezvous = server.rendezvous_text();           // "127.0.0.1:40001"
//   ... server.restart();  // same data directory and ports: same PC IDs
//
// The program is found through, in this order: $ZELK_RENDEZVOUS_BIN, the
// ZELK_RENDEZVOUS_BIN compile definition (set by linking the CMake target
// zelk_rendezvous_testing), $ZELK_TEST_BIN_DIR/server/zelk-rendezvous (ctest
// sets ZELK_TEST_BIN_DIR), and beside or one level above the running program.
//
// The fixture stops the server with SIGTERM when it goes (SIGKILL after a
// grace), and the child dies with its parent (PR_SET_PDEATHSIG), so a
// crashing test leaves no server behind. Its stderr (the log) goes to a file in the
// temporary directory; log() returns it, and a failed start includes it.
//
// THREADING: use one fixture from one thread (any thread: children are
// forked by one helper thread that lives as long as the process, because
// PR_SET_PDEATHSIG fires when the forking thread ends, not the process).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace zelk::rendezvous::testing {

namespace detail {

// Runs fork jobs on one thread that never ends, so that a child's
// PR_SET_PDEATHSIG fires only when the whole test process goes.
class Forker {
 public:
  static Forker& instance() {
    static Forker* forker = new Forker();  // never destroyed: its thread runs until the process ends
    return *forker;
  }

  // Runs `job` (which forks and returns the child's pid) on the forker thread.
  pid_t run(std::function<pid_t()> job) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !job_; });
    job_ = std::move(job);
    result_.reset();
    cv_.notify_all();
    cv_.wait(lock, [&] { return result_.has_value(); });
    const pid_t pid = *result_;
    result_.reset();
    job_ = nullptr;
    cv_.notify_all();
    return pid;
  }

 private:
  Forker() {
    std::thread([this] {
      for (;;) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return job_ && !result_; });
        result_ = job_();
        cv_.notify_all();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<pid_t()> job_;
  std::optional<pid_t> result_;
};

}  // namespace detail

// Set fields on a named value: designated initializers that leave fields out
// trip -Wmissing-field-initializers.
struct RendezvousOptions {
  bool relay = true;
  // Seconds, passed as --keepalive-timeout / --relay-offer-ttl / --relay-wait / --relay-partner-wait /
  // --relay-silence when set.
  std::optional<double> keepalive_timeout{};
  std::optional<double> relay_offer_ttl{};
  std::optional<double> relay_wait{};
  std::optional<double> relay_partner_wait{};
  std::optional<double> relay_silence{};
  // Passed as --relay-public when set.
  std::optional<std::string> relay_public{};
  // Further arguments, appended last (not ones set through the fields above).
  std::vector<std::string> extra_args{};
  // ZELK_LOG of the child ("debug" shows every session step in log()).
  std::string log_filter = "debug";
};

class RendezvousProcess {
 public:
  explicit RendezvousProcess(RendezvousOptions options = {}) : options_(std::move(options)) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = (base && *base ? std::string(base) : std::string("/tmp")) + "/zelk-rendezvous-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const char* made = ::mkdtemp(buf.data());
    if (!made) throw std::runtime_error("rendezvous fixture: cannot create a temporary directory");
    temp_dir_ = made;
    start("127.0.0.1:0", "127.0.0.1:0");
  }

  RendezvousProcess(const RendezvousProcess&) = delete;
  RendezvousProcess& operator=(const RendezvousProcess&) = delete;

  ~RendezvousProcess() {
    stop(std::chrono::seconds(5));
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
  }

  asio::ip::udp::endpoint rendezvous_address() const { return rendezvous_; }
  // The relay's bound address; nullopt when started without a relay.
  std::optional<asio::ip::udp::endpoint> relay_address() const { return relay_; }
  // "127.0.0.1:PORT", the form an engine configuration takes.
  std::string rendezvous_text() const { return "127.0.0.1:" + std::to_string(rendezvous_.port()); }
  // What relay hints carry (e.g. "127.0.0.1:PORT"); empty without a relay.
  const std::string& relay_public() const { return relay_public_; }
  std::filesystem::path data_dir() const { return temp_dir_ / "data"; }
  pid_t pid() const { return pid_; }
  // False once the child has exited (it is then reaped; stop() returns its status).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    close_stdout();
    pid_ = -1;
    last_status_ = status;
    return false;
  }

  // SIGTERM, then waits for the exit (SIGKILL after `grace`); returns the
  // exit status as waitpid reports it (see WIFEXITED / WEXITSTATUS).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (pid_ <= 0) return last_status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close_stdout();
    pid_ = -1;
    last_status_ = status;
    return status;
  }

  // SIGKILL: the server vanishes without closing its connections.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    close_stdout();
    pid_ = -1;
    last_status_ = status;
  }

  // Stops the server (if running) and starts it again on the same ports with
  // the same data directory: devices get their PC IDs back, and clients that
  // dial the old address reach the new process.
  void restart() {
    stop();
    start(format(rendezvous_), relay_ ? format(*relay_) : "127.0.0.1:0");
  }

  // Everything the child wrote to stderr so far, across restarts.
  std::string log() const {
    std::ifstream in(temp_dir_ / "rendezvous.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The program this fixture runs.
  static std::string binary() {
    if (const char* env = std::getenv("ZELK_RENDEZVOUS_BIN"); env && *env) return env;
    std::vector<std::filesystem::path> candidates;
#ifdef ZELK_RENDEZVOUS_BIN
    candidates.emplace_back(ZELK_RENDEZVOUS_BIN);
#endif
    if (const char* dir = std::getenv("ZELK_TEST_BIN_DIR"); dir && *dir) {
      candidates.push_back(std::filesystem::path(dir) / "server" / "zelk-rendezvous");
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      candidates.push_back(self.parent_path() / "zelk-rendezvous");
      candidates.push_back(self.parent_path().parent_path() / "server" / "zelk-rendezvous");
    }
    for (const auto& c : candidates) {
      if (::access(c.c_str(), X_OK) == 0) return c.string();
    }
    throw std::runtime_error("rendezvous fixture: zelk-rendezvous not found (build it, or set ZELK_RENDEZVOUS_BIN)");
  }

 private:
  static std::string format(const asio::ip::udp::endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  void start(const std::string& listen, const std::string& relay_listen) {
    std::vector<std::string> args = {binary(), "--listen", listen, "--data", data_dir().string()};
    if (options_.relay) {
      args.insert(args.end(), {"--relay-listen", relay_listen});
      if (options_.relay_public) args.insert(args.end(), {"--relay-public", *options_.relay_public});
    } else {
      args.emplace_back("--no-relay");
    }
    auto seconds = [&](const char* name, const std::optional<double>& v) {
      if (v) args.insert(args.end(), {name, std::to_string(*v)});
    };
    seconds("--keepalive-timeout", options_.keepalive_timeout);
    seconds("--relay-offer-ttl", options_.relay_offer_ttl);
    seconds("--relay-wait", options_.relay_wait);
    seconds("--relay-partner-wait", options_.relay_partner_wait);
    seconds("--relay-silence", options_.relay_silence);
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    const std::string log_env = "ZELK_LOG=" + options_.log_filter;
    const std::string log_path = (temp_dir_ / "rendezvous.log").string();

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls (the parent may run other threads).
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("ZELK_LOG=")) continue;
      env_strings.emplace_back(*e);
    }
    env_strings.push_back(log_env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("rendezvous fixture: pipe failed");
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) throw std::runtime_error("rendezvous fixture: cannot open " + log_path);
    const pid_t parent = ::getpid();
    const pid_t pid = detail::Forker::instance().run([&]() -> pid_t {
      const pid_t child = ::fork();
      if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent died before prctl took effect
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(log_fd, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      return child;
    });
    if (pid < 0) throw std::runtime_error("rendezvous fixture: fork failed");
    ::close(out[1]);
    ::close(log_fd);
    pid_ = pid;
    stdout_fd_ = out[0];

    const std::string line = read_line(std::chrono::seconds(20));
    if (!parse_listening(line)) {
      kill_now();
      throw std::runtime_error("rendezvous fixture: the server did not start (stdout: \"" + line + "\")\nlog:\n" + log());
    }
  }

  std::string read_line(std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{stdout_fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char buf[256];
      const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
      if (n <= 0) break;  // the child exited
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    return line;
  }

  // "zelk-rendezvous listening rendezvous=A relay=B relay_public=C"
  bool parse_listening(const std::string& line) {
    if (!line.starts_with("zelk-rendezvous listening ")) return false;
    std::istringstream words(line);
    std::string word;
    std::optional<asio::ip::udp::endpoint> rv;
    relay_.reset();
    relay_public_.clear();
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = word.substr(0, eq);
      const std::string value = word.substr(eq + 1);
      if (key == "relay_public") {
        if (value != "off") relay_public_ = value;
        continue;
      }
      if (value == "off") continue;
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) return false;
      std::string host = value.substr(0, colon);
      if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
      asio::error_code ec;
      const auto addr = asio::ip::make_address(host, ec);
      if (ec) return false;
      const asio::ip::udp::endpoint ep(addr, static_cast<unsigned short>(std::stoi(value.substr(colon + 1))));
      if (key == "rendezvous") rv = ep;
      if (key == "relay") relay_ = ep;
    }
    if (!rv) return false;
    rendezvous_ = *rv;
    return true;
  }

  void close_stdout() {
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdout_fd_ = -1;
  }

  RendezvousOptions options_;
  std::filesystem::path temp_dir_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int last_status_ = 0;
  asio::ip::udp::endpoint rendezvous_;
  std::optional<asio::ip::udp::endpoint> relay_;
  std::string relay_public_;
};

}  // namespace zelk::rendezvous::testing
