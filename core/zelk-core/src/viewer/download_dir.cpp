/*
 * Builds the download path from the first non-empty home variable and creates it on a best-effort
 * basis, or hands the choice to claim_temp_folder and returns that result as it is.
 */
#include "viewer/download_dir.hpp"

#include <system_error>

#include "zelk/base/log.hpp"

namespace zelk::core {

namespace fs = std::filesystem;

zelk::Result<fs::path> download_dir(const EnvLookup& env) {
  fs::path dir;
  // USERPROFILE is checked first, so it wins when both variables are set.
  if (auto profile = env("USERPROFILE"); profile && !profile->empty()) {
    dir = fs::path(*profile) / "Downloads" / "ZelkApp";
  } else if (auto home = env("HOME"); home && !home->empty()) {
    dir = fs::path(*home) / "Downloads" / "ZelkApp";
  } else {
    // This is the only branch that can return an error.
    return claim_temp_folder(temp_dir(env), fs::path("zelkapp") / "downloads");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log::warn("zelk_core::events", "cannot create download dir",
              {log::kv("error", ec.message()), log::kv("dir", dir.string())});
  }
  return dir;
}

}  // namespace zelk::core
