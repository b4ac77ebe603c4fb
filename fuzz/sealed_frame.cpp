// Opening sealed frames: genuine frames under the session key with counters
// the input picks (in any order, repeated, far behind or far ahead) mixed with
// forged bytes. A frame opens exactly when its counter was not opened before
// and lies at most the replay window behind the highest one opened; it opens
// to what was sealed; nothing else ever opens.

#include <algorithm>
#include <set>

#include "fuzz_target.hpp"
#include "link/secure.hpp"

namespace {

using namespace zelk;

const crypto::Key kKey = [] {
  crypto::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}();

// What the receiving state must have opened so far.
struct Model {
  std::set<std::uint64_t> opened;
  bool fresh(std::uint64_t c) const {
    if (opened.contains(c)) return false;
    return opened.empty() || c > *opened.rbegin() || *opened.rbegin() - c <= core::kReplayWindow;
  }
};

// [counter][type][payload][tag], as the peer's sealing state would make it.
std::vector<std::uint8_t> genuine(std::uint64_t counter, std::uint8_t type, fuzz::Input payload) {
  std::vector<std::uint8_t> frame(core::kSealOverhead + 1 + payload.size());
  for (int i = 0; i < 8; ++i) frame[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  frame[8] = type;
  std::copy(payload.begin(), payload.end(), frame.begin() + 9);
  auto text = std::span(frame).subspan(8, 1 + payload.size());
  crypto::aead_encrypt_in_place(kKey, counter, text, std::span(frame).last<crypto::kAeadTagLen>());
  return frame;
}

}  // namespace

ZELK_FUZZ_TARGET(sealed_frame) {
  fuzz::Reader r(data);
  core::CipherState state(kKey);
  Model model;
  std::uint64_t base = r.u64();
  while (!r.empty()) {
    const std::uint8_t op = r.u8();
    if (op % 4 == 3) {
      auto forged = r.piece();
      ZELK_FUZZ_CHECK(!core::open_frame(state, std::vector<std::uint8_t>(forged.begin(), forged.end())));
      continue;
    }
    // Counters near a base the input moves, so that the window's edges are met.
    const std::uint64_t counter = op % 4 == 2 ? (base = r.u64()) : base + static_cast<std::int16_t>(r.u8() | r.u8() << 8);
    const std::uint8_t type = r.u8();
    const auto payload = r.piece();
    const bool fresh = model.fresh(counter);
    auto opened = core::open_frame(state, genuine(counter, type, payload));
    ZELK_FUZZ_CHECK(opened.has_value() == fresh);
    if (!opened) continue;
    model.opened.insert(counter);
    ZELK_FUZZ_CHECK(static_cast<std::uint8_t>(opened->type()) == type);
    ZELK_FUZZ_CHECK(std::ranges::equal(opened->payload(), payload));
    ZELK_FUZZ_CHECK(state.counter() == *model.opened.rbegin() + 1 || *model.opened.rbegin() == UINT64_MAX);
  }
}
