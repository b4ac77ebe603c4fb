/*
 * Installs the process's log output once: the first of the three init functions to run claims an
 * atomic flag, and later calls return without effect. The winner sets the filter from ZELK_LOG,
 * defaulting to info. File logging falls back to the console when the logs directory or the file
 * cannot be used.
 */
#include "zelk/agent/agent_log.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "text_utf8.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/base/log.hpp"

namespace zelk::agent {
namespace {

std::atomic<bool> installed{false};

// exchange returns the old value, so only the first caller gets true.
bool claim() { return !installed.exchange(true); }

void console() {
  const char* no_color = std::getenv("NO_COLOR");
  // Colour is on unless NO_COLOR is set and non-empty; targets are hidden on the console.
  log::use_console({.show_target = false, .colour = no_color == nullptr || *no_color == '\0'});
}

}  // namespace

std::string build_env_filter() {
  const char* env = std::getenv("ZELK_LOG");
  // A value that is not UTF-8 is treated as unset.
  std::string directives = (env != nullptr && valid_utf8(env)) ? std::string(env) : std::string("info");
  log::set_filter(directives);  // an invalid text becomes "info" there
  return directives;
}

void init_console_logging() {
  if (!claim()) return;
  build_env_filter();
  console();
}

void init_file_logging(std::string_view role) {
  if (!claim()) return;
  build_env_filter();
  std::error_code ec;
  auto dir = logs_dir();
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir) ||
      !log::use_file(dir / ("zelk-agent-" + std::string(role) + ".log"))) {
    console();
  }
}

void init_no_logging() {
  if (!claim()) return;
  log::set_filter("off");
}

}  // namespace zelk::agent
