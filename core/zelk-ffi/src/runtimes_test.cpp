/*
 * Checks how the log directory is chosen and that a blocked directory leaves no log file.
 */
#include "runtimes.hpp"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace zelk::ffi {
namespace {

// Wraps a fixed map as an environment lookup; the lambda holds its own copy of the map.
core::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Runtimes, TheLogGoesUnderTheStateDirectory) {
  // XDG_STATE_HOME wins when both variables are set.
  EXPECT_EQ(log_directory(env_of({{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}})), "/s/ZelkApp/logs");
  EXPECT_EQ(log_directory(env_of({{"HOME", "/h"}})), "/h/.local/state/ZelkApp/logs");
  EXPECT_EQ(log_directory(env_of({})), std::nullopt);
}

TEST(Runtimes, AFolderThatCannotBeMadeLeavesTheLibraryWithoutALogFile) {
  auto dir = std::filesystem::temp_directory_path() / ("zelk-ffi-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A regular file named ZelkApp blocks creating the logs directory beneath it.
  std::ofstream(dir / "ZelkApp") << "in the way";
  EXPECT_FALSE(open_log_file(dir / "ZelkApp" / "logs"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ZelkApp" / "logs" / "zelk-ffi.log"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk::ffi
