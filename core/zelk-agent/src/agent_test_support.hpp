#pragma once
// Test helpers of the agent: a private scratch directory and environment
// overrides undone at the end of a test.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "zelk/base/testing/env_override.hpp"
#include "zelk/control/client.hpp"

namespace zelk::agent::testing {

// The zelk-agent program of this build.
inline std::string agent_program() {
  const char* bin = std::getenv("ZELK_TEST_BIN_DIR");
  return (std::filesystem::path(bin ? bin : ".") / "core" / "zelk-agent" / "zelk-agent").string();
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelk-agent-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

using zelk::testing::EnvOverride;

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat of `p`; a missing entry reads as owned by uid -1 with no mode.
inline struct stat lstat_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) st.st_uid = static_cast<uid_t>(-1);
  return st;
}

inline void write_all(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Polls `f` every 20 ms until it holds or `limit` passes; its last answer.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// One request to the agent at `socket` through the real client; throws when
// no reply comes.
inline control::Reply ask_agent(const std::filesystem::path& socket, const control::Request& request) {
  control::ClientOptions options;
  options.socket_path = socket.string();
  auto reply = control::exchange_with_agent(request, options);
  if (!reply) throw std::runtime_error("no reply from the agent: " + reply.error().message());
  return *reply;
}

}  // namespace zelk::agent::testing
