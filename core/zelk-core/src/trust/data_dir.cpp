/*
 * Decides where the library keeps its files from an environment lookup, and creates or checks the
 * folders it writes into. data_place picks a directory from the first matching variable and marks
 * the temp-folder fallback. usable_data_dir returns any other choice as it is, but passes that
 * fallback through claim_temp_folder, which creates or lstat-checks each level in turn.
 * create_private_directories builds missing ancestors with mode 0700, outermost first. The
 * identity paths are derived from the data directory unless ZELKAPP_IDENTITY_PATH overrides them.
 */
#include "trust/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zelk::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempDataFolder = "brevane";

// Where the data directory is, and whether it is the temp folder's fallback.
struct DataPlace {
  fs::path dir;
  // True only for the last fallback; usable_data_dir uses it to decide whether the folder has to
  // be claimed before use.
  bool in_temp = false;
};

DataPlace data_place(const EnvLookup& env) {
  if (auto appdata = env("APPDATA")) return {fs::path(*appdata) / "Brevane"};
  // An empty or relative XDG_DATA_HOME is skipped, so HOME decides next; APPDATA, by contrast,
  // counts even when empty.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return {fs::path(*xdg) / "brevane"};
  if (auto home = env("HOME")) return {fs::path(*home) / ".local" / "share" / "brevane"};
  return {temp_dir(env) / kTempDataFolder, true};
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

fs::path temp_dir(const EnvLookup& env) {
  // An empty TMPDIR is ignored. If the standard library cannot name a temp directory, "/tmp" is
  // used instead.
  if (auto tmp = env("TMPDIR"); tmp && !tmp->empty()) return fs::path(*tmp);
  std::error_code ec;
  auto dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

fs::path data_dir(const EnvLookup& env) { return data_place(env).dir; }

zelk::Result<fs::path> usable_data_dir(const EnvLookup& env) {
  DataPlace place = data_place(env);
  if (!place.in_temp) return place.dir;
  return claim_temp_folder(temp_dir(env), kTempDataFolder);
}

fs::path identity_path(const fs::path& data_dir, const EnvLookup& env) {
  if (auto explicit_path = env("ZELKAPP_IDENTITY_PATH")) return fs::path(*explicit_path);
  return data_dir / "identity.seed";
}

fs::path identity_dir(const fs::path& data_dir, const EnvLookup& env) {
  auto file = identity_path(data_dir, env);
  // Example: "identity.seed" has a relative path, so parent_path gives the empty path (the current
  // directory). "" and "/" have no relative path, so they give data_dir.
  if (file.empty() || !file.has_relative_path()) return data_dir;
  return file.parent_path();
}

fs::path legacy_identity_path(const EnvLookup& env) { return temp_dir(env) / "zelkapp" / "identity.seed"; }

std::error_code create_private_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Walks upward from dir, collecting each level that does not exist, and stops at the first one
  // that does. symlink_status counts a dangling link as present, so no link is ever created
  // through.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
    // Stops at a root, or at a path that is its own parent, so the walk always ends.
    if (!p.has_relative_path() || p.parent_path() == p) break;
  }
  // Creates the levels outermost first, so each mkdir finds its parent in place. EEXIST is
  // tolerated, but a file in the way fails the call with that errno.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
  }
  return {};
}

std::optional<std::string_view> not_ours_alone(const struct stat& st) {
  // Compared with the effective user id, the identity under which this process creates files.
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  // Only the group and other write bits matter; a folder others can merely read, such as one with
  // mode 0755, is accepted.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others can write to it";
  return std::nullopt;
}

std::string TempFolderError::message() const {
  return "cannot use " + dir.string() + " in the shared temp folder: " + reason + " (remove it, or set HOME)";
}

zelk::Result<fs::path> claim_temp_folder(const fs::path& temp, const fs::path& sub) {
  fs::path dir = temp;
  // Goes through the components of sub one level at a time, so "zelkapp/downloads" checks
  // temp/zelkapp and then temp/zelkapp/downloads; temp itself is never checked.
  for (const fs::path& part : sub) {
    dir /= part;
    // Captures dir by reference, so the error names the level being checked when it is refused.
    auto refuse = [&](std::string reason) { return zelk::fail(TempFolderError{dir, std::move(reason)}); };
    // Made here, it is ours; one that was there is checked like any other.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return refuse(std::string("cannot create it: ") + std::strerror(errno));
    }
    struct stat st {};
    // Uses lstat so that a symlink is seen as a link rather than as its target, which lets the
    // next line refuse it.
    if (::lstat(dir.c_str(), &st) != 0) return refuse(std::string("cannot inspect it: ") + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return refuse("it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return refuse("it is not a folder");
    if (auto why = not_ours_alone(st)) return refuse(std::string(*why));
  }
  return dir;
}

}  // namespace zelk::core
