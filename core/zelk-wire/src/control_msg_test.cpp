/*
 * Pins the ControlMsg wire format against hand-written hex and round-trips each case. It also
 * checks how concatenated encodings merge, the schema path that decode errors carry, and the debug
 * text of input events. The tests are tables of cases run under SCOPED_TRACE, so a failure names
 * its case.
 */
#include "zelk/wire/control_msg.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zelk/wire/testing/bytes.hpp"

namespace zelk::net {
namespace {

using test::hex;

// Builds a message whose body is one oneof alternative; seq defaults to 0, which is not written.
ControlMsg with_body(ControlMsg::Body body, std::uint64_t seq = 0) {
  ControlMsg m;
  m.seq = seq;
  m.body = std::move(body);
  return m;
}

// Wraps an input alternative in InputEvent, so the bytes nest twice: key 2a for InputEvent, then
// the alternative's own key.
ControlMsg input(InputEvent::Kind kind) { return with_body(InputEvent{std::move(kind)}); }

TEST(ControlMsg, EncodesToExactBytesAndDecodesBack) {
  struct Case {
    const char* name;
    ControlMsg msg;
    const char* bytes;
  };
  // granted_none has the sub-message present but every flag false; it must encode as 22 02 1a 00
  // and stay apart from AuthResult{}, which is 22 00.
  AuthResult granted_none;
  granted_none.granted = Permissions{};
  Permissions audio;
  audio.audio = true;
  // A default MouseButton has no field written, so it encodes as an empty alternative, 12 00, and
  // must still decode back as that case.
  MouseButton release_left;

  // Reading one case: "2a 04 22 02 08 04" is field 5 length 4, inside it field 4 (Key) length 2,
  // inside that field 1 varint 4. In the monitors case, 1920 is the varint 80 0f and 1080 is b8
  // 08.
  const Case cases[] = {
      {"empty", {}, ""},
      {"seq without body", with_body({}, 5), "08 05"},
      {"quality 0 is still written", with_body(Quality{0}), "48 00"},
      {"seq then quality", with_body(Quality{3}, 7), "08 07 48 03"},
      {"negative quality takes ten bytes", with_body(Quality{-1}), "48 ff ff ff ff ff ff ff ff ff 01"},
      {"only true flags", with_body(audio), "52 02 28 01"},
      {"refusal without grant", with_body(AuthResult{}), "22 00"},
      {"grant present, all false", with_body(granted_none), "22 02 1a 00"},
      {"move to the origin", input(MouseMove{}), "2a 02 0a 00"},
      {"release of the left button at the origin", input(release_left), "2a 02 12 00"},
      {"key without down or modifiers", input(KeyEvent{4, false, 0}), "2a 04 22 02 08 04"},
      {"double as fixed64", input(MouseMove{0.5, 0.0}), "2a 0b 0a 09 09 00 00 00 00 00 00 e0 3f"},
      {"input event without kind", with_body(InputEvent{}), "2a 00"},
      {"reboot without safe mode", with_body(RebootRequest{}), "6a 00"},
      {"session end", with_body(SessionEnd{"bye"}), "72 05 0a 03 62 79 65"},
      {"monitors in order", with_body(MonitorList{{{0, 1920, 1080, true}, {1, 0, 0, false}}}),
       "3a 0e 0a 08 10 80 0f 18 b8 08 20 01 0a 02 08 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes out = encode_control_msg(c.msg);
    EXPECT_EQ(test::to_hex(out), test::to_hex(hex(c.bytes)));
    EXPECT_EQ(out.size(), encoded_len(c.msg));
    // Capacity equal to size shows the encoder reserved encoded_len up front and never grew the
    // buffer.
    EXPECT_EQ(out.capacity(), out.size());
    // Each expected encoding must also decode back to a message equal to the input, so bytes and
    // struct defaults agree.
    auto back = decode_control_msg(out);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.msg);
  }
}

// Kept out of the table because NaN never compares equal, so the round trip is checked field by
// field with isnan.
TEST(ControlMsg, NanCoordinatesTravelAndNegativeZeroIsLeftOut) {
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  auto back = decode_control_msg(encode_control_msg(input(MouseMove{nan, 1.0})));
  ASSERT_TRUE(back.has_value());
  const auto& move = std::get<MouseMove>(std::get<InputEvent>(back->body).kind);
  EXPECT_TRUE(std::isnan(move.x));
  EXPECT_EQ(move.y, 1.0);

  // Both -0.0 coordinates count as default and are omitted, leaving only the empty MouseScroll
  // alternative.
  EXPECT_EQ(test::to_hex(encode_control_msg(input(MouseScroll{-0.0, -0.0}))), "2a 02 1a 00");
}

// Each input is the concatenation of two encodings, decoded as one message.
TEST(ControlMsg, DecodingMergesTheSameMemberAndReplacesAnother) {
  struct Case {
    const char* name;
    Bytes bytes;
    ControlMsg want;
  };
  Permissions view_only, files_only, view_and_files;
  view_only.view = true;
  files_only.files = true;
  view_and_files.view = view_and_files.files = true;
  AuthResult r1, r2, merged_result;
  r1.ok = true;
  r1.granted = view_only;
  r2.granted = files_only;
  r2.code = "paired";
  merged_result.ok = true;
  merged_result.granted = view_and_files;
  merged_result.code = "paired";

  // KeyEvent {5,false,0} adds only keycode 5, because false and 0 are not written, so down and
  // modifiers from the first part remain and the result is {5,true,2}. The Quality case keeps seq
  // 3, since its second part carries no seq.
  const Case cases[] = {
      {"ping then pong", test::concat({encode_control_msg(with_body(Ping{1})), encode_control_msg(with_body(Pong{2}))}),
       with_body(Pong{2})},
      {"key events merge field by field",
       test::concat({encode_control_msg(input(KeyEvent{4, true, 2})), encode_control_msg(input(KeyEvent{5, false, 0}))}),
       input(KeyEvent{5, true, 2})},
      {"another input kind replaces", test::concat({encode_control_msg(input(KeyEvent{4, true, 0})), encode_control_msg(input(MouseScroll{0, 1}))}),
       input(MouseScroll{0, 1})},
      {"grants merge", test::concat({encode_control_msg(with_body(r1)), encode_control_msg(with_body(r2))}),
       with_body(merged_result)},
      {"quality replaces another body", test::concat({encode_control_msg(with_body(Ping{1}, 3)), hex("48 02")}),
       with_body(Quality{2}, 3)},
      {"monitor lists append",
       test::concat({encode_control_msg(with_body(MonitorList{{{0, 1, 1, true}}})), encode_control_msg(with_body(MonitorList{{{1, 2, 2, false}}}))}),
       with_body(MonitorList{{{0, 1, 1, true}, {1, 2, 2, false}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = decode_control_msg(c.bytes);
    ASSERT_TRUE(msg.has_value()) << msg.error().message();
    EXPECT_EQ(*msg, c.want);
  }
}

// The expected context lists innermost first. In the first case, 12 inside KeyEvent is field 2
// (down) as length-delimited, where a varint is expected.
TEST(ControlMsg, DecodeErrorsCarryTheSchemaPath) {
  using Ctx = std::vector<DecodeError::Context>;
  struct Case {
    const char* name;
    const char* bytes;
    Ctx context;
  };
  // 22 0b 1a 09 09 reaches Permissions.view as a 64-bit value. In the last case, display_name
  // holds the single byte 0xc0, which UTF-8 never allows.
  const Case cases[] = {
      {"key down as length-delimited", "2a 06 22 04 08 04 12 00",
       {{"KeyEvent", "down"}, {"InputEvent", "kind"}, {"ControlMsg", "body"}}},
      {"seq as length-delimited", "0a 00", {{"ControlMsg", "seq"}}},
      {"quality as length-delimited", "4a 00", {{"ControlMsg", "body"}}},
      {"grant flag as fixed64", "22 0b 1a 09 09 00 00 00 00 00 00 00 00",
       {{"Permissions", "view"}, {"AuthResult", "granted"}, {"ControlMsg", "body"}}},
      {"display name not UTF-8", "12 03 1a 01 c0", {{"AuthStart", "display_name"}, {"ControlMsg", "body"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = decode_control_msg(hex(c.bytes));
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().context, c.context);
  }
}

// Doubles print in short form, so 1.0 shows as 1. An InputEvent without an alternative prints its
// kind as None.
TEST(ControlMsg, InputDebugFormsNameTheCaseAndFieldsInOrder) {
  EXPECT_EQ(debug_string(InputEvent{KeyEvent{4, true, 2}}),
            "InputEvent { kind: Key(KeyEvent { keycode: 4, down: true, modifiers: 2 }) }");
  EXPECT_EQ(debug_string(InputEvent{MouseMove{0.5, 0.25}}), "InputEvent { kind: MouseMove(MouseMove { x: 0.5, y: 0.25 }) }");
  EXPECT_EQ(debug_string(InputEvent{}), "InputEvent { kind: None }");
  EXPECT_EQ(debug_string(MouseButton{1, true, 0.5, 1}), "MouseButton { button: 1, down: true, x: 0.5, y: 1 }");
  EXPECT_EQ(debug_string(MouseScroll{-1, 2}), "MouseScroll { dx: -1, dy: 2 }");
}

}  // namespace
}  // namespace zelk::net
