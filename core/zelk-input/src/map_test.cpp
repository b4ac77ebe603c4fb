#include "zelk/input/key_map.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::input {
namespace {

TEST(KeyMap, MapsUsagesToVirtualKeysAndKeysyms) {
  struct Case {
    std::uint32_t code;
    std::uint16_t vk;
    std::uint32_t keysym;
  };
  const std::vector<Case> cases{
      {4, 0x41, 0x61},            // A -> a
      {29, 0x5A, 0x7a},           // Z -> z
      {30, 0x31, 0x31},           // 1
      {38, 0x39, 0x39},           // 9
      {39, 0x30, 0x30},           // 0
      {0x0007'0028, 0x0D, 0xff0d},  // Enter with the keyboard page
      {0x0028, 0x0D, 0xff0d},     // Enter, bare usage
      {88, 0x0D, 0xff8d},         // keypad Enter: Windows' Enter code, X's KP_Enter
      {49, 0xDC, 0x5c},           // backslash
      {50, 0xDC, 0x5c},           // non-US hash, on the same key
      {58, 0x70, 0xffbe},         // F1
      {69, 0x7B, 0xffc9},         // F12
      {104, 0x7C, 0xffca},        // F13
      {115, 0x87, 0xffd5},        // F24
      {89, 0x61, 0xffb1},         // keypad 1
      {97, 0x69, 0xffb9},         // keypad 9
      {98, 0x60, 0xffb0},         // keypad 0
      {72, 0x13, 0xff13},         // Pause
      {79, 0x27, 0xff53},         // Right arrow
      {100, 0xE2, 0x3c},          // non-US backslash
      {127, 0xAD, 0x1008ff12},    // Mute
      {224, 0xA2, 0xffe3},        // Left Control
      {230, 0xA5, 0xffea},        // Right Alt
      {231, 0x5C, 0xffec},        // Right GUI
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_hid_usage(c.code), (KeyMapping{c.vk, c.keysym})) << std::hex << "code 0x" << c.code;
  }
}

TEST(KeyMap, UsagesWithoutAKeyAndOtherPagesGiveNothing) {
  struct Range {
    std::uint32_t first, last;
  };
  for (const auto& r : std::vector<Range>{{0, 3}, {102, 103}, {116, 126}, {130, 223}, {232, 0xffff}}) {
    for (std::uint32_t u = r.first; u <= r.last; ++u) {
      EXPECT_EQ(map_hid_usage(u), std::nullopt) << "usage " << u;
      EXPECT_EQ(map_hid_usage(0x0007'0000 | u), std::nullopt) << "usage " << u;
    }
  }
  for (std::uint32_t code : {0x0003'0028u, 0x0001'0004u, 0x0008'0004u, 0xffff'0004u}) {
    EXPECT_EQ(map_hid_usage(code), std::nullopt) << std::hex << code;
  }
}

}  // namespace
}  // namespace zelk::input
