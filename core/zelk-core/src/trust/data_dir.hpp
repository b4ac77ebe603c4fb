#pragma once
// Where the core library keeps its files: the data directory, the device
// identity file inside it (or wherever ZELKAPP_IDENTITY_PATH points) and the
// identity directory that also holds the trust store.
//
// The data directory is, first match wins:
//   APPDATA set               -> $APPDATA/Brevane
//   XDG_DATA_HOME absolute    -> $XDG_DATA_HOME/brevane      (Linux)
//   HOME set                  -> $HOME/.local/share/brevane  (Linux)
//   otherwise                 -> <temp dir>/brevane
// A variable counts as set even when it is empty (an empty APPDATA gives the
// relative path "Brevane"). XDG_DATA_HOME is only honoured when absolute, as
// the XDG base directory rules require.
//
// The temp folder is shared by every user of the machine, so a folder of ours
// found there is used only when it is ours alone (claim_temp_folder,
// usable_data_dir); otherwise whoever made it could read or swap what we keep.
//
// Apart from create_private_directories and the claiming functions, nothing
// here creates anything. Every function takes the environment as a lookup so
// that tests need not touch the process environment.
//
// Threading: safe from any thread; creating and claiming folders is blocking
// file I/O.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zelk/base/error.hpp"
#include "zelk/core/engine_config.hpp"

namespace zelk::core {

std::filesystem::path data_dir(const EnvLookup& env = process_env);

// data_dir(env), claimed with claim_temp_folder when it is the temp folder's.
zelk::Result<std::filesystem::path> usable_data_dir(const EnvLookup& env = process_env);

// ZELKAPP_IDENTITY_PATH when set, else `data_dir`/identity.seed.
std::filesystem::path identity_path(const std::filesystem::path& data_dir, const EnvLookup& env = process_env);

// The identity file's directory, where the trust store lives too. A bare file
// name gives the empty path (the current directory); a path without a parent
// (empty or a root) gives the data directory itself.
std::filesystem::path identity_dir(const std::filesystem::path& data_dir, const EnvLookup& env = process_env);

// Where older versions kept the identity: <temp dir>/zelkapp/identity.seed.
std::filesystem::path legacy_identity_path(const EnvLookup& env = process_env);

// TMPDIR when set and not empty, else the platform's temporary directory.
std::filesystem::path temp_dir(const EnvLookup& env = process_env);

// Creates `dir` and every missing ancestor with mode 0700, because they hold
// secrets; directories that already exist are left as they are. An empty path
// (the current directory) needs nothing.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Why an entry found in the shared temp folder (its lstat or fstat) may not be
// trusted as ours: another user owns it, or others can write to it. Nothing
// when it is ours alone.
std::optional<std::string_view> not_ours_alone(const struct stat& st);

// A folder of ours in the shared temp folder that could not be used.
struct TempFolderError {
  std::filesystem::path dir;
  std::string reason;
  std::string message() const;
};

// Makes `temp`/`sub` ready for our files and returns it. Going down from
// `temp`, each missing folder is created private (0700) and each one that was
// there already must be a real folder (not a symlink) that is ours alone;
// otherwise TempFolderError says which one and why.
zelk::Result<std::filesystem::path> claim_temp_folder(const std::filesystem::path& temp,
                                                      const std::filesystem::path& sub);

}  // namespace zelk::core
