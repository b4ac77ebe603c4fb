#pragma once
// One fuzz target: a function over one input, declared with
//
//   ZELK_FUZZ_TARGET(control_msg) { ... use `data` ... }
//
// In the fuzz build (libFuzzer) it becomes the program's
// LLVMFuzzerTestOneInput. In the test builds (ZELK_FUZZ_REPLAY) every target is
// registered by its name instead, and the replay tests run it over the seed
// corpus and the saved crashes. A target returns normally for any input; a
// broken promise of the code under test is a crash (ZELK_FUZZ_CHECK).
//
// Threading: a target runs one input at a time on the calling thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace zelk::fuzz {

using Input = std::span<const std::uint8_t>;
using TargetFn = void (*)(Input);

struct Target {
  std::string_view name;
  TargetFn run;
};

// Every target linked into this program (the replay tests only).
inline std::vector<Target>& targets() {
  static std::vector<Target> all;
  return all;
}

inline bool register_target(std::string_view name, TargetFn run) {
  targets().push_back({name, run});
  return true;
}

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

// Takes the input apart front to back: fixed-size numbers, then the rest or
// length-prefixed pieces. Past the end everything reads as zero or empty.
class Reader {
 public:
  explicit Reader(Input data) : data_(data) {}

  bool empty() const { return data_.empty(); }

  std::uint8_t u8() {
    if (data_.empty()) return 0;
    auto v = data_.front();
    data_ = data_.subspan(1);
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{u8()} << (8 * i);
    return v;
  }
  std::uint64_t u64() { return u32() | std::uint64_t{u32()} << 32; }

  Input bytes(std::size_t n) {
    n = std::min(n, data_.size());
    auto out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }
  // A piece whose length is the next 16-bit number.
  Input piece() { return bytes(std::size_t{u8()} | std::size_t{u8()} << 8); }
  Input rest() { return bytes(data_.size()); }

 private:
  Input data_;
};

}  // namespace zelk::fuzz

#define ZELK_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::zelk::fuzz::check_failed(#cond, __FILE__, __LINE__))

#ifdef ZELK_FUZZ_REPLAY
#define ZELK_FUZZ_TARGET(name)                                                                 \
  static void zelk_fuzz_##name(::zelk::fuzz::Input data);                                      \
  [[maybe_unused]] static const bool zelk_fuzz_##name##_registered =                           \
      ::zelk::fuzz::register_target(#name, zelk_fuzz_##name);                                  \
  static void zelk_fuzz_##name(::zelk::fuzz::Input data)
#else
#define ZELK_FUZZ_TARGET(name)                                                                 \
  static void zelk_fuzz_##name(::zelk::fuzz::Input data);                                      \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {          \
    zelk_fuzz_##name(::zelk::fuzz::Input(data, size));                                         \
    return 0;                                                                                  \
  }                                                                                            \
  static void zelk_fuzz_##name(::zelk::fuzz::Input data)
#endif
