/*
 * Checks the pure conversions of input_command against tables of cases: picture_pixel rounding and
 * clamping, and the log text of each event kind. It also covers the command each event becomes on
 * various screen areas, and the BadCoordinate refusals with their messages. Finally it checks that
 * an event with no kind is the only input that fails, both in to_command and in the no-op sink.
 */
#include "input_command.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input_event_builders.hpp"

namespace zelk::input {
namespace {

using net::InputEvent;
using testing::button;
using testing::key;
using testing::move;
using testing::scroll;


constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The cases cover rounding half away from zero, clamping at both ends, NaN, an empty picture and a
// size whose span exceeds int32.
TEST(PicturePixel, ClampsRoundsAndSaturates) {
  struct Case {
    double v;
    std::uint32_t size;
    std::int32_t pixel;
  };
  const std::vector<Case> cases{
      {0.5, 1920, 960},  // 959.5 rounds half away from zero
      {0.5, 1080, 540},  // 539.5
      {1.0, 1920, 1919},
      {-0.2, 1920, 0},
      {1.7, 1080, 1079},
      {kNaN, 1920, 0},
      {0.7, 0, 0},  // an empty picture puts everything at its origin
      {1.0, 1, 0},
      {1.0, 0xffff'ffff, std::numeric_limits<std::int32_t>::max()},
  };
  // The streamed value and size identify a failing case in the output.
  for (const auto& c : cases) EXPECT_EQ(picture_pixel(c.v, c.size), c.pixel) << c.v << " of " << c.size;
}

// The scroll text shows dy rounded to whole notches times 120, and the unknown button number 7
// still gets a name.
TEST(DescribeInputEvent, GivesTheLogTextOfEachKind) {
  const ScreenArea area{0, 0, 1920, 1080};
  struct Case {
    InputEvent event;
    const char* text;
  };
  const std::vector<Case> cases{
      {move(0.5, 0.5), "MouseMove -> (960, 540)"},
      {button(0, true, 1.0, 1.0), "MouseButton Left down at (1919, 1079)"},
      {button(1, false, 0.0, 0.0), "MouseButton Right up at (0, 0)"},
      {button(2, true, 0.0, 0.0), "MouseButton Middle down at (0, 0)"},
      {button(7, true, 0.0, 0.0), "MouseButton Extra(7) down at (0, 0)"},
      {scroll(0, 1.4), "MouseScroll dx=0 dy=1.4 (120 lines)"},
      {scroll(0.5, -2.6), "MouseScroll dx=0.5 dy=-2.6 (-360 lines)"},
      {key(0x0007'0004, true, 0x3), "Key code=458756 down mods=0x0003"},
      {key(40, false), "Key code=40 up mods=0x0000"},
  };
  for (const auto& c : cases) {
    auto text = describe_input_event(c.event, area);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
}

// Pointer positions land on the desktop at the picture's origin.
TEST(ToCommand, TurnsEventsIntoDesktopCommands) {
  struct Case {
    InputEvent event;
    ScreenArea area;
    std::optional<InputCommand> command;
  };
  const ScreenArea hd{0, 0, 1920, 1080};
  const ScreenArea left_monitor{-1920, 0, 1920, 1080};
  // Cases include an area to the right of the primary screen and one to its left with a negative
  // origin. There is also an empty area, and an origin at the int32 maximum where the sum
  // saturates.
  const std::vector<Case> cases{
      {move(0.5, 0.5), hd, MoveCommand{960, 540}},
      {move(0.5, 0.5), {1920, 200, 1280, 720}, MoveCommand{1920 + 640, 200 + 360}},
      {move(0.0, 0.0), left_monitor, MoveCommand{-1920, 0}},
      {move(0.3, 0.9), {0, 0, 0, 0}, MoveCommand{0, 0}},
      {move(1.0, 1.0), {std::numeric_limits<std::int32_t>::max(), 0, 100, 100},
       MoveCommand{std::numeric_limits<std::int32_t>::max(), 99}},
      {button(0, true, 0.5, 0.5), hd, ButtonCommand{960, 540, Button::Left, true}},
      {button(1, false, 0, 0), hd, ButtonCommand{0, 0, Button::Right, false}},
      {button(2, true, 0, 0), hd, ButtonCommand{0, 0, Button::Middle, true}},
      {button(4, true, 0, 0), hd, ButtonCommand{0, 0, Button::Extra1, true}},
      {button(5, false, 0, 0), hd, ButtonCommand{0, 0, Button::Extra2, false}},
      {button(3, true, 0.5, 0.5), hd, MoveCommand{960, 540}},  // unknown buttons only move
      {button(6, true, 0, 0), hd, MoveCommand{0, 0}},
      {scroll(0, 1), hd, WheelCommand{120, 0}},
      {scroll(0.25, -0.5), hd, WheelCommand{-60, 30}},
      {scroll(0, 0), hd, std::nullopt},
      {scroll(kNaN, kInf), hd, std::nullopt},
      {scroll(0, 1e300), hd, WheelCommand{std::numeric_limits<std::int32_t>::max(), 0}},
      {key(0x0007'0004, true), hd, KeyCommand{0x0007'0004, {0x41, 0x61}, true}},
      {key(79, false), hd, KeyCommand{79, {0x27, 0xff53}, false}},
      {key(116, true), hd, std::nullopt},          // no such key
      {key(0x0003'0004, true), hd, std::nullopt},  // not the keyboard page
  };
  // The index in each message points at the failing case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto command = to_command(cases[i].event, cases[i].area);
    ASSERT_TRUE(command.has_value()) << i;
    EXPECT_EQ(*command, cases[i].command) << "case " << i;
  }
}

TEST(ToCommand, RefusesPointerPositionsOutsideThePicture) {
  const ScreenArea hd{0, 0, 1920, 1080};
  struct Case {
    InputEvent event;
    const char* text;
  };
  // NaN and infinity are refused as well as finite values outside 0..1, and the message prints the
  // raw values as sent.
  const std::vector<Case> cases{
      {move(-0.2, 0.5), "normalized coordinate out of range: (-0.2, 0.5)"},
      {move(0.5, 1.7), "normalized coordinate out of range: (0.5, 1.7)"},
      {button(0, true, kNaN, 0.5), "normalized coordinate out of range: (nan, 0.5)"},
      {button(1, false, 0.5, kInf), "normalized coordinate out of range: (0.5, inf)"},
  };
  for (const auto& c : cases) {
    auto command = to_command(c.event, hd);
    ASSERT_FALSE(command.has_value()) << c.text;
    ASSERT_NE(command.error().as<InputError>(), nullptr);
    EXPECT_EQ(command.error().as<InputError>()->kind, InputError::Kind::BadCoordinate);
    // The message is the formatted form of the raw coordinates, with fmt printing NaN as nan and
    // infinity as inf.
    EXPECT_EQ(command.error().message(), c.text);
  }
}

// Inputs that are merely unusable (an unknown button, an empty scroll, an unmapped key) succeed;
// only a missing kind fails.
TEST(Sinks, AnEventWithoutAKindIsTheOnlyError) {
  const ScreenArea hd{0, 0, 1920, 1080};
  auto empty = to_command(InputEvent{}, hd);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "input event carried no payload");
  ASSERT_NE(empty.error().as<InputError>(), nullptr);
  EXPECT_EQ(empty.error().as<InputError>()->kind, InputError::Kind::Empty);

  // The no-op sink reports the same Empty error, since it builds its log text through
  // describe_input_event.
  auto noop = new_noop_sink();
  EXPECT_EQ(noop->inject(InputEvent{}, hd).error().message(), "input event carried no payload");
  // A move, an unknown button, an empty scroll and an unmapped key are all accepted and only
  // logged.
  for (const auto& e : {move(0.1, 0.2), button(9, true, 0, 0), scroll(0, 0), key(116, true)}) {
    EXPECT_TRUE(noop->inject(e, hd).has_value());
  }
}

}  // namespace
}  // namespace zelk::input
