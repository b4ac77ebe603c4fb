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
// None of these functions creates anything. Every function takes the
// environment as a lookup so that tests need not touch the process
// environment.
//
// Threading: pure functions; safe from any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zelk::core {

// Reads one environment variable: nullopt when unset, the value otherwise
// (an empty value counts as set).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup over the real process environment.
std::optional<std::string> process_env(std::string_view name);

std::filesystem::path data_dir(const EnvLookup& env = process_env);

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

}  // namespace zelk::core
