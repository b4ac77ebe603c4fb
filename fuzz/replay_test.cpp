// Every fuzz target over its committed seeds, and over each input a fuzzing
// run found a fault with (regressions/<target>/<what>): the inputs that once
// crashed must now pass through cleanly in every ordinary test run.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_target.hpp"

namespace zelk::fuzz {
namespace {

namespace fs = std::filesystem;

// The folder holding corpus/<target> and regressions/<target>; every path these tests read is
// built from it.
const fs::path kFuzzDir = ZELK_FUZZ_DIR;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code overload turns a missing folder into an empty list instead of an exception, so
  // a target without seeds fails only the EXPECT below, and an absent regressions folder just
  // yields no saved inputs.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  // directory_iterator order is unspecified, so sorting fixes the order inputs run in and the
  // order test names appear.
  std::sort(out.begin(), out.end());
  return out;
}

const Target* find_target(std::string_view name) {
  auto& all = targets();
  // Returns the first target registered under that name, or null when a regressions subfolder
  // names none.
  auto it = std::find_if(all.begin(), all.end(), [&](const Target& t) { return t.name == name; });
  return it == all.end() ? nullptr : &*it;
}

TEST(FuzzSeeds, EveryTargetHasSeedsAndRunsThemCleanly) {
  // An empty registry means no target was built with ZELK_FUZZ_REPLAY, and the loop below would
  // pass without running anything.
  ASSERT_FALSE(targets().empty());
  for (const Target& target : targets()) {
    SCOPED_TRACE(std::string(target.name));
    auto seeds = files_in(kFuzzDir / "corpus" / target.name);
    EXPECT_FALSE(seeds.empty());
    for (const auto& seed : seeds) {
      auto bytes = read_bytes(seed);
      // A failed ZELK_FUZZ_CHECK aborts the whole test binary instead of failing one expectation.
      target.run(bytes);
    }
  }
}

struct SavedInput {
  std::string target;
  fs::path file;

  friend void PrintTo(const SavedInput& s, std::ostream* os) { *os << s.target << '/' << s.file.filename().string(); }
};

std::vector<SavedInput> saved_inputs() {
  std::vector<SavedInput> out;
  std::error_code ec;
  // Each subfolder's name is taken as the target's name; a plain file here lists no files and adds
  // nothing.
  for (const auto& dir : fs::directory_iterator(kFuzzDir / "regressions", ec)) {
    for (const auto& file : files_in(dir.path())) out.push_back({dir.path().filename().string(), file});
  }
  return out;
}

class SavedCrash : public ::testing::TestWithParam<SavedInput> {};

TEST_P(SavedCrash, NowRunsCleanly) {
  const Target* target = find_target(GetParam().target);
  ASSERT_NE(target, nullptr) << "no fuzz target " << GetParam().target;
  auto bytes = read_bytes(GetParam().file);
  target->run(bytes);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, SavedCrash, ::testing::ValuesIn(saved_inputs()),
                         [](const ::testing::TestParamInfo<SavedInput>& info) {
                           // Test names allow only letters, digits and underscores, so target h264
                           // with file crash-1.bin becomes h264_crash_1_bin.
                           std::string name = info.param.target + "_" + info.param.file.filename().string();
                           std::replace_if(
                               name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });

}  // namespace
}  // namespace zelk::fuzz
