#include "zelk/control/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace zelk::control {
namespace {

using Clock = std::chrono::steady_clock;

// Connect attempts retried while every instance is busy / while nobody listens.
constexpr int kBusyRetries = 40;
constexpr int kAbsentRetries = 4;

std::string system_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class Wait { Ready, Expired, Failed };

// Waits for `events` on `fd`, no later than `deadline`.
Wait wait_for(int fd, short events, Clock::time_point deadline, int& err) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::Expired;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n > 0) return Wait::Ready;
    if (n < 0 && errno != EINTR) {
      err = errno;
      return Wait::Failed;
    }
  }
}

struct Connected {
  std::optional<Socket> socket;
  std::optional<ControlError> error;
};

// Why the folder open as `dir` (the socket's folder) may not be trusted with
// a request: whoever else can write to it could have put their own socket in
// place of the agent's, and would read the request (a new password, say).
// Root trusts only root's folders; another caller also its own.
std::optional<std::string> unsafe_folder(const std::string& shown, int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return system_text(errno);
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me) {
    return fmt::format("the socket folder {} belongs to another user (uid {})", shown, st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("the socket folder {} is writable by other users", shown);
  }
  return std::nullopt;
}

Connected connect_to_agent(const ClientOptions& options, Clock::time_point deadline) {
  const std::filesystem::path socket_path(options.socket_path);
  const std::string folder = socket_path.has_parent_path() ? socket_path.parent_path().string() : std::string(".");
  const std::string name = socket_path.filename().string();
  int retries = 0;
  for (;;) {
    // The folder is checked once and then used through its descriptor, so
    // the folder connected in is the one checked, whatever its path names
    // meanwhile.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = 0;
    Connected out;
    if (dir < 0) {
      err = errno;
    } else {
      Socket folder_fd(dir);
      if (auto unsafe = unsafe_folder(folder, dir)) return {std::nullopt, ControlError::not_running(*unsafe)};
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string via = fmt::format("/proc/self/fd/{}/{}", dir, name);
      if (name.empty() || via.size() >= sizeof(addr.sun_path)) {
        return {std::nullopt, ControlError::not_running(system_text(ENAMETOOLONG))};
      }
      std::memcpy(addr.sun_path, via.data(), via.size());
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return {std::nullopt, ControlError::not_running(system_text(errno))};
      out.socket.emplace(fd);
      int rc;
      do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) return out;
      err = errno;
      out.socket.reset();
    }
    // A full backlog is the agent being busy; no socket file, or one nobody
    // listens on, is the agent not being there.
    bool busy = err == EAGAIN;
    bool absent = err == ENOENT || err == ECONNREFUSED;
    if (!((busy && retries < kBusyRetries) || (absent && retries < kAbsentRetries))) {
      return {std::nullopt, ControlError::not_running(system_text(err))};
    }
    auto pause = std::min<Clock::duration>(options.retry_pause, deadline - Clock::now());
    if (pause <= Clock::duration::zero()) return {std::nullopt, ControlError::no_answer()};
    std::this_thread::sleep_for(pause);
    ++retries;
  }
}

std::optional<ControlError> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return ControlError::write_failed("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ControlError::write_failed(system_text(errno));
    int err = 0;
    switch (wait_for(fd, POLLOUT, deadline, err)) {
      case Wait::Ready: break;
      case Wait::Expired: return ControlError::no_answer();
      case Wait::Failed: return ControlError::write_failed(system_text(err));
    }
  }
  return std::nullopt;
}

std::expected<std::string, ControlError> read_line(int fd, Clock::time_point deadline) {
  LineBuffer line;
  std::array<char, kReadChunkBytes> buf{};
  while (!line.complete()) {
    ssize_t n = ::recv(fd, buf.data(), line.wanted(), 0);
    if (n > 0) {
      line.add(std::span<const char>(buf.data(), static_cast<std::size_t>(n)));
      continue;
    }
    // The agent closing its end (or resetting it) ends the data.
    if (n == 0 || errno == ECONNRESET || errno == EPIPE) {
      line.end_of_stream();
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(ControlError::read_failed(system_text(errno)));
    int err = 0;
    switch (wait_for(fd, POLLIN, deadline, err)) {
      case Wait::Ready: break;
      case Wait::Expired: return std::unexpected(ControlError::no_answer());
      case Wait::Failed: return std::unexpected(ControlError::read_failed(system_text(err)));
    }
  }
  auto text = line.take();
  if (!text) return std::unexpected(ControlError::read_failed(text.error().message()));
  return std::move(*text);
}

}  // namespace

std::expected<Reply, ControlError> exchange_with_agent(const Request& request, const ClientOptions& options) {
  const auto deadline = Clock::now() + options.deadline;
  std::string reply_text;
  {
    auto connected = connect_to_agent(options, deadline);
    if (connected.error) return std::unexpected(std::move(*connected.error));
    int fd = connected.socket->fd();
    if (auto failed = write_all(fd, request_line(request), deadline)) return std::unexpected(std::move(*failed));
    auto line = read_line(fd, deadline);
    if (!line) return std::unexpected(std::move(line.error()));
    reply_text = std::move(*line);
  }  // closed before the reply is read
  auto reply = read_reply(reply_text);
  if (!reply) return std::unexpected(ControlError::bad_reply(reply.error().message()));
  return std::move(*reply);
}

std::expected<std::string, ControlError> agent_request(std::string_view request_json, const ClientOptions& options) {
  auto request = read_request(request_json);
  if (!request) return std::unexpected(ControlError::bad_request(request.error().message()));
  auto reply = exchange_with_agent(*request, options);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return write_reply(*reply);
}

}  // namespace zelk::control
