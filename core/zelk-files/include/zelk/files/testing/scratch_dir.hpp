#pragma once
// Test support for tests that work on real files: a private temporary
// directory removed with everything in it, and small file helpers.
//
// Threading: plain helpers; a ScratchDir belongs to one test.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace zelk::files::testing {

class ScratchDir {
 public:
  // A new folder named `prefix`-XXXXXX under `base` (the system's temporary
  // folder unless given).
  explicit ScratchDir(std::string_view prefix = "zelk-test", std::filesystem::path base = {}) {
    if (base.empty()) base = std::filesystem::temp_directory_path();
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `p`, creating the missing folders above it.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole content of `p`, empty when it cannot be read. Read in bulk: a test
// that reads a large file between turns of its engines' io must not keep
// them from their keep-alives for long.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  return std::move(out).str();
}

// The permission bits of `p`, 0 when it cannot be looked at.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Puts a FIFO at `p` and runs `f`, which must not wait on it. True when `f`
// returns by itself; when it is still blocked after `limit` (a reader waiting
// for a writer), the writing end is opened and closed until `f` gets past it,
// so that a failing test ends instead of hanging, and the answer is false.
template <class F>
bool returns_beside_fifo(const std::filesystem::path& p, F f,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  std::filesystem::create_directories(p.parent_path());
  if (::mkfifo(p.c_str(), 0600) != 0) std::abort();
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread runner([&] {
    f();
    done.set_value();
  });
  bool by_itself = finished.wait_for(limit) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    int writer = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  runner.join();
  return by_itself;
}

// Deterministic bytes that differ from block to block.
inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace zelk::files::testing
