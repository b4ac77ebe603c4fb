/*
 * Works out where the app keeps its files from environment variables, read through an EnvLookup
 * (process_env reads the real environment). data_dir takes the first of APPDATA, an absolute
 * XDG_DATA_HOME or HOME, and falls back to the temp directory. The identity file and its directory
 * derive from that unless ZELKAPP_IDENTITY_PATH overrides them. create_private_directories makes
 * any missing ancestors with owner-only mode.
 */
#include "zelk/core/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zelk::core {

namespace fs = std::filesystem;

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

fs::path temp_dir(const EnvLookup& env) {
  if (auto tmp = env("TMPDIR"); tmp && !tmp->empty()) return fs::path(*tmp);
  std::error_code ec;
  auto dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

fs::path data_dir(const EnvLookup& env) {
  if (auto appdata = env("APPDATA")) return fs::path(*appdata) / "Brevane";
  // A set but empty or relative XDG_DATA_HOME is skipped, while an empty APPDATA still wins and
  // yields the relative path "Brevane".
  if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / "brevane";
  if (auto home = env("HOME")) return fs::path(*home) / ".local" / "share" / "brevane";
  return temp_dir(env) / "brevane";
}

fs::path identity_path(const fs::path& data_dir, const EnvLookup& env) {
  if (auto explicit_path = env("ZELKAPP_IDENTITY_PATH")) return fs::path(*explicit_path);
  return data_dir / "identity.seed";
}

fs::path identity_dir(const fs::path& data_dir, const EnvLookup& env) {
  auto file = identity_path(data_dir, env);
  // An empty override or a bare root such as "/" has no parent to use, so the data directory is
  // used instead; a bare file name yields an empty parent, which means the current directory.
  if (file.empty() || !file.has_relative_path()) return data_dir;
  return file.parent_path();
}

fs::path legacy_identity_path(const EnvLookup& env) { return temp_dir(env) / "zelkapp" / "identity.seed"; }

std::error_code create_private_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Walks upward, collecting paths until one exists as anything, a symlink included.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
    // Stops at a root or at any path that is its own parent, so the loop cannot spin at the top.
    if (!p.has_relative_path() || p.parent_path() == p) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Creates from the outermost missing ancestor inward, each with mode 0700 before the umask;
    // EEXIST from a concurrent creator is tolerated.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
  }
  return {};
}

}  // namespace zelk::core
