// The device identity files an engine finds at its start: identity.seed and
// the older copy in the temp folder, with any content and permission bits.
// The start never fails, a seed of exactly 32 bytes is the identity, and a
// file of another length is kept aside, never lost.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fuzz_target.hpp"
#include "zelk/base/log.hpp"
#include "zelk/core/identity.hpp"
#include "zelk/files/testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zelk;

const fs::path& scratch() {
  // Memory-backed where there is one: every input writes and syncs files.
  static const files::testing::ScratchDir dir(
      "zelk-fuzz-identity", fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  return dir.path();
}

void put(const fs::path& p, fuzz::Input bytes, unsigned mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
  fs::permissions(p, fs::perms(mode & 0777));
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

ZELK_FUZZ_TARGET(identity_seed) {
  fuzz::Reader r(data);
  const std::uint8_t flags = r.u8();
  const auto current = r.piece();
  const auto legacy = r.piece();

  zelk::log::set_filter("off");
  const fs::path root = scratch();
  fs::remove_all(root / "data");
  fs::remove_all(root / "tmp");
  const fs::path seed = root / "data" / "identity.seed";
  if (flags & 1) put(seed, current, 0600 | (flags & 0x30));
  if (flags & 2) put(root / "tmp" / "zelkapp" / "identity.seed", legacy, 0600 | (flags & 0xC0) >> 2);
  const core::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "TMPDIR") return (root / "tmp").string();
    return std::nullopt;
  };

  auto id = core::load_or_create_identity(root / "data", env);
  ZELK_FUZZ_CHECK(id != nullptr);
  const std::string stored = read(seed);
  ZELK_FUZZ_CHECK(stored == std::string(id->seed().begin(), id->seed().end()));
  if ((flags & 1) && current.size() == 32) {
    ZELK_FUZZ_CHECK(std::ranges::equal(id->seed(), current));
  } else if ((flags & 1) && !current.empty()) {
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(root / "data")) {
      if (entry.path().filename().string().starts_with("identity.seed.invalid-")) {
        kept = read(entry.path()) == std::string(current.begin(), current.end());
      }
    }
    ZELK_FUZZ_CHECK(kept);
  }
}
