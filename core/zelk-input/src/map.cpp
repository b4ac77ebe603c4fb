/*
 * Maps a HID keyboard usage to its Windows virtual-key code and X11 keysym. The page in the upper
 * 16 bits must be 0 or 7, and the low 16 bits are the usage. Usages in contiguous runs are
 * computed by offset from the first key of the run. The rest are found by a linear scan of a fixed
 * table, so a usage in neither gives nothing.
 */
#include "zelk/input/key_map.hpp"

namespace zelk::input {
namespace {

// X11 keysyms (values of X11/keysymdef.h and XF86keysym.h), named here so that
// the table also builds where there are no X headers.
namespace xk {
// Only the first key of each run is named; the others follow by offset in map_hid_usage.
constexpr std::uint32_t a = 0x61, n1 = 0x31, n0 = 0x30;
constexpr std::uint32_t Return = 0xff0d, Escape = 0xff1b, BackSpace = 0xff08, Tab = 0xff09, space = 0x20;
constexpr std::uint32_t minus = 0x2d, equal = 0x3d, bracketleft = 0x5b, bracketright = 0x5d, backslash = 0x5c;
constexpr std::uint32_t semicolon = 0x3b, apostrophe = 0x27, grave = 0x60, comma = 0x2c, period = 0x2e;
constexpr std::uint32_t slash = 0x2f, less = 0x3c, Caps_Lock = 0xffe5, F1 = 0xffbe, F13 = 0xffca;
constexpr std::uint32_t Print = 0xff61, Scroll_Lock = 0xff14, Pause = 0xff13, Insert = 0xff63, Home = 0xff50;
constexpr std::uint32_t Prior = 0xff55, Delete = 0xffff, End = 0xff57, Next = 0xff56;
constexpr std::uint32_t Right = 0xff53, Left = 0xff51, Down = 0xff54, Up = 0xff52, Num_Lock = 0xff7f;
constexpr std::uint32_t KP_Divide = 0xffaf, KP_Multiply = 0xffaa, KP_Subtract = 0xffad, KP_Add = 0xffab;
constexpr std::uint32_t KP_Enter = 0xff8d, KP_1 = 0xffb1, KP_0 = 0xffb0, KP_Decimal = 0xffae, Menu = 0xff67;
constexpr std::uint32_t AudioMute = 0x1008ff12, AudioRaiseVolume = 0x1008ff13, AudioLowerVolume = 0x1008ff11;
constexpr std::uint32_t Control_L = 0xffe3, Shift_L = 0xffe1, Alt_L = 0xffe9, Super_L = 0xffeb;
constexpr std::uint32_t Control_R = 0xffe4, Shift_R = 0xffe2, Alt_R = 0xffea, Super_R = 0xffec;
}  // namespace xk

// One table entry: the usage within page 7 and the pair it maps to. Several usages may share a
// pair, as 49 and 50 do.
struct Row {
  std::uint16_t usage;
  KeyMapping key;
};

// Keys that are not part of a run; the runs (letters, digits, function and
// keypad keys) are computed in map_hid_usage.
constexpr Row kSingles[] = {
    {39, {0x30, xk::n0}},
    {40, {0x0D, xk::Return}},
    {41, {0x1B, xk::Escape}},
    {42, {0x08, xk::BackSpace}},
    {43, {0x09, xk::Tab}},
    {44, {0x20, xk::space}},
    {45, {0xBD, xk::minus}},
    {46, {0xBB, xk::equal}},
    {47, {0xDB, xk::bracketleft}},
    {48, {0xDD, xk::bracketright}},
    {49, {0xDC, xk::backslash}},
    {50, {0xDC, xk::backslash}},  // non-US hash sits on the backslash key
    {51, {0xBA, xk::semicolon}},
    {52, {0xDE, xk::apostrophe}},
    {53, {0xC0, xk::grave}},
    {54, {0xBC, xk::comma}},
    {55, {0xBE, xk::period}},
    {56, {0xBF, xk::slash}},
    {57, {0x14, xk::Caps_Lock}},
    {70, {0x2C, xk::Print}},
    {71, {0x91, xk::Scroll_Lock}},
    {72, {0x13, xk::Pause}},
    {73, {0x2D, xk::Insert}},
    {74, {0x24, xk::Home}},
    {75, {0x21, xk::Prior}},
    {76, {0x2E, xk::Delete}},
    {77, {0x23, xk::End}},
    {78, {0x22, xk::Next}},
    {79, {0x27, xk::Right}},
    {80, {0x25, xk::Left}},
    {81, {0x28, xk::Down}},
    {82, {0x26, xk::Up}},
    {83, {0x90, xk::Num_Lock}},
    {84, {0x6F, xk::KP_Divide}},
    {85, {0x6A, xk::KP_Multiply}},
    {86, {0x6D, xk::KP_Subtract}},
    {87, {0x6B, xk::KP_Add}},
    {88, {0x0D, xk::KP_Enter}},  // Windows has one code for both Enter keys
    {98, {0x60, xk::KP_0}},
    {99, {0x6E, xk::KP_Decimal}},
    {100, {0xE2, xk::less}},  // non-US backslash: the key between left Shift and Z
    {101, {0x5D, xk::Menu}},
    {127, {0xAD, xk::AudioMute}},
    {128, {0xAF, xk::AudioRaiseVolume}},
    {129, {0xAE, xk::AudioLowerVolume}},
    {224, {0xA2, xk::Control_L}},
    {225, {0xA0, xk::Shift_L}},
    {226, {0xA4, xk::Alt_L}},
    {227, {0x5B, xk::Super_L}},
    {228, {0xA3, xk::Control_R}},
    {229, {0xA1, xk::Shift_R}},
    {230, {0xA5, xk::Alt_R}},
    {231, {0x5C, xk::Super_R}},
};

}  // namespace

std::optional<KeyMapping> map_hid_usage(std::uint32_t code) {
  // Example: 0x0007'0028 gives page 7 and usage 0x28, the same key as the bare 0x0028, while
  // 0x0003'0028 gives page 3 and no key.
  const std::uint32_t page = code >> 16;
  if (page != 0 && page != 7) return std::nullopt;
  const std::uint32_t u = code & 0xffff;
  // Example: usage 29 is 25 past the first letter, giving vk 0x41+25 = 0x5A and keysym 0x61+25 =
  // 0x7A. Usage 115 gives vk 0x7C+11 = 0x87.
  auto run = [u](std::uint32_t first, std::uint32_t vk, std::uint32_t keysym) {
    return KeyMapping{static_cast<std::uint16_t>(vk + (u - first)), keysym + (u - first)};
  };
  // Runs are checked before the table, which holds none of their usages. Usage 39 is kept apart
  // from the digit run because its codes do not follow those of 9.
  if (u >= 4 && u <= 29) return run(4, 0x41, xk::a);        // letters
  if (u >= 30 && u <= 38) return run(30, 0x31, xk::n1);      // digits 1-9
  if (u >= 58 && u <= 69) return run(58, 0x70, xk::F1);      // F1-F12
  if (u >= 89 && u <= 97) return run(89, 0x61, xk::KP_1);    // keypad 1-9
  if (u >= 104 && u <= 115) return run(104, 0x7C, xk::F13);  // F13-F24
  // Linear search; each usage appears at most once in the table, so the order of rows does not
  // matter.
  for (const auto& row : kSingles) {
    if (row.usage == u) return row.key;
  }
  return std::nullopt;
}

}  // namespace zelk::input
