#include "zelk/agent/report_file.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::agent {
namespace fs = std::filesystem;

std::error_code read_whole_file(const fs::path& path, std::string& out, bool follow_links) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return {errno, std::generic_category()};
  char buf[4096];
  std::error_code ec;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ec = {errno, std::generic_category()};
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ec;
}

std::error_code write_fresh_file(const fs::path& path, std::string_view bytes, bool keep_backup) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    int rc = 0;
    if (keep_backup && S_ISREG(st.st_mode)) {
      fs::path backup = path;
      backup += ".bak";
      rc = ::rename(path.c_str(), backup.c_str());
    } else {
      rc = ::unlink(path.c_str());
    }
    if (rc != 0) return {errno, std::generic_category()};
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = {errno, std::generic_category()};
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  return ec;
}

AgentResult<void> write_report(const std::optional<fs::path>& report, AgentResult<void> result) {
  if (!report) return result;
  std::string text = result ? std::string("ok") : "error: " + result.error().full();
  if (auto ec = write_fresh_file(*report, text, false)) {
    std::fprintf(stderr, "warning: could not write %s: %s\n", report->c_str(), ec.message().c_str());
  }
  return result;
}

}  // namespace zelk::agent
