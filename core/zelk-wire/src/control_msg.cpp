/*
 * Maps each control-session record to its protobuf fields, with one Schema specialization per
 * type, and exposes the generic size, encode, decode and debug routines from message_codec.hpp for
 * ControlMsg and the input records. Each field entry pairs a wire field number with a schema
 * literal name and a member pointer. The number fixes the bytes on the wire, while the names are
 * what decode errors report as their context and what debug forms print. A oneof entry names the
 * variant member and lists one case per alternative, each with its own field number.
 */
#include "zelk/wire/control_msg.hpp"

#include "message_codec.hpp"

namespace zelk::net::wire {

// The numbers are wire field numbers, so renumbering one changes the encoding and stops bytes from
// the other side decoding into the same member; renaming only changes error paths and debug text.
template <>
struct Schema<AuthStart> {
  static constexpr std::string_view name = "AuthStart";
  static constexpr auto fields = std::tuple{
      field(1, "spake_msg", &AuthStart::spake_msg),
      field(2, "role", &AuthStart::role),
      field(3, "display_name", &AuthStart::display_name),
      field(4, "device_pub_key", &AuthStart::device_pub_key),
      field(5, "device_sig", &AuthStart::device_sig),
      field(6, "pairing", &AuthStart::pairing),
  };
};

template <>
struct Schema<AuthFinish> {
  static constexpr std::string_view name = "AuthFinish";
  static constexpr auto fields = std::tuple{
      field(1, "spake_msg", &AuthFinish::spake_msg),
      field(2, "key_confirm", &AuthFinish::key_confirm),
      field(3, "device_pub_key", &AuthFinish::device_pub_key),
      field(4, "device_sig", &AuthFinish::device_sig),
  };
};

// Flags that are false are not written, so a grant with only audio set encodes as the single pair
// 28 01 (field 5, varint 1).
template <>
struct Schema<Permissions> {
  static constexpr std::string_view name = "Permissions";
  static constexpr auto fields = std::tuple{
      field(1, "view", &Permissions::view),
      field(2, "control", &Permissions::control),
      field(3, "clipboard", &Permissions::clipboard),
      field(4, "files", &Permissions::files),
      field(5, "audio", &Permissions::audio),
  };
};

// granted is a sub-message whose presence is kept: an empty Permissions still encodes as 1a 00,
// which decodes differently from an absent one, and two granted parts in concatenated input merge.
template <>
struct Schema<AuthResult> {
  static constexpr std::string_view name = "AuthResult";
  static constexpr auto fields = std::tuple{
      field(1, "ok", &AuthResult::ok),
      field(2, "error", &AuthResult::error),
      field(3, "granted", &AuthResult::granted),
      field(4, "code", &AuthResult::code),
  };
};

// x and y are doubles written as fixed 64-bit values; x = 0.5 gives key 09 and then 00 00 00 00 00
// 00 e0 3f. NaN is written, while 0.0 and -0.0 are both left out.
template <>
struct Schema<MouseMove> {
  static constexpr std::string_view name = "MouseMove";
  static constexpr auto fields = std::tuple{
      field(1, "x", &MouseMove::x),
      field(2, "y", &MouseMove::y),
  };
};

template <>
struct Schema<MouseButton> {
  static constexpr std::string_view name = "MouseButton";
  static constexpr auto fields = std::tuple{
      field(1, "button", &MouseButton::button),
      field(2, "down", &MouseButton::down),
      field(3, "x", &MouseButton::x),
      field(4, "y", &MouseButton::y),
  };
};

template <>
struct Schema<MouseScroll> {
  static constexpr std::string_view name = "MouseScroll";
  static constexpr auto fields = std::tuple{
      field(1, "dx", &MouseScroll::dx),
      field(2, "dy", &MouseScroll::dy),
  };
};

template <>
struct Schema<KeyEvent> {
  static constexpr std::string_view name = "KeyEvent";
  static constexpr auto fields = std::tuple{
      field(1, "keycode", &KeyEvent::keycode),
      field(2, "down", &KeyEvent::down),
      field(3, "modifiers", &KeyEvent::modifiers),
  };
};

// The oneof's name, kind, is the field reported for an error inside any alternative. Each case
// label (Key for KeyEvent) is what debug forms print around the alternative, and an empty variant
// prints as None and adds no bytes.
template <>
struct Schema<InputEvent> {
  static constexpr std::string_view name = "InputEvent";
  static constexpr auto fields = std::tuple{
      oneof("kind", &InputEvent::kind,
            member<MouseMove>(1, "MouseMove"),
            member<MouseButton>(2, "MouseButton"),
            member<MouseScroll>(3, "MouseScroll"),
            member<KeyEvent>(4, "Key")),
  };
};

template <>
struct Schema<Clipboard> {
  static constexpr std::string_view name = "Clipboard";
  static constexpr auto fields = std::tuple{field(1, "text", &Clipboard::text)};
};

template <>
struct Schema<Monitor> {
  static constexpr std::string_view name = "Monitor";
  static constexpr auto fields = std::tuple{
      field(1, "index", &Monitor::index),
      field(2, "width", &Monitor::width),
      field(3, "height", &Monitor::height),
      field(4, "primary", &Monitor::primary),
  };
};

// Repeated sub-message: each Monitor is written as its own field 1 in list order, and decoding
// concatenated input appends to the list instead of replacing it.
template <>
struct Schema<MonitorList> {
  static constexpr std::string_view name = "MonitorList";
  static constexpr auto fields = std::tuple{field(1, "monitors", &MonitorList::monitors)};
};

template <>
struct Schema<SelectMonitor> {
  static constexpr std::string_view name = "SelectMonitor";
  static constexpr auto fields = std::tuple{field(1, "index", &SelectMonitor::index)};
};

template <>
struct Schema<Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::tuple{field(1, "t", &Ping::t)};
};

template <>
struct Schema<Pong> {
  static constexpr std::string_view name = "Pong";
  static constexpr auto fields = std::tuple{field(1, "t", &Pong::t)};
};

template <>
struct Schema<RebootRequest> {
  static constexpr std::string_view name = "RebootRequest";
  static constexpr auto fields = std::tuple{field(1, "safe_mode", &RebootRequest::safe_mode)};
};

template <>
struct Schema<SessionEnd> {
  static constexpr std::string_view name = "SessionEnd";
  static constexpr auto fields = std::tuple{field(1, "reason", &SessionEnd::reason)};
};

// seq is a plain varint outside the oneof, so it survives when a later body in concatenated input
// replaces an earlier one.
template <>
struct Schema<ControlMsg> {
  static constexpr std::string_view name = "ControlMsg";
  // Case 9 is a scalar alternative: Quality's value goes out as a bare varint under key 48 with no
  // sub-message, even when it is 0, and -1 is sign-extended to ten bytes. A wrong wire type there
  // is reported as ControlMsg.body with no inner level.
  static constexpr auto fields = std::tuple{
      field(1, "seq", &ControlMsg::seq),
      oneof("body", &ControlMsg::body,
            member<AuthStart>(2, "AuthStart"),
            member<AuthFinish>(3, "AuthFinish"),
            member<AuthResult>(4, "AuthResult"),
            member<InputEvent>(5, "InputEvent"),
            member<Clipboard>(6, "Clipboard"),
            member<MonitorList>(7, "MonitorList"),
            member<SelectMonitor>(8, "SelectMonitor"),
            scalar_member(9, "Quality", &Quality::value),
            member<Permissions>(10, "Permissions"),
            member<Ping>(11, "Ping"),
            member<Pong>(12, "Pong"),
            member<RebootRequest>(13, "RebootRequest"),
            member<SessionEnd>(14, "SessionEnd")),
  };
};

}  // namespace zelk::net::wire

namespace zelk::net {

// The encoded buffer is sized exactly: the tests check that both its size and its capacity equal
// encoded_len.
std::size_t encoded_len(const ControlMsg& msg) { return wire::encoded_size(msg); }
Bytes encode_control_msg(const ControlMsg& msg) { return wire::encode(msg); }
// A decode of concatenated encodings merges them: the same oneof case merges field by field,
// another case replaces the body, and lists append.
DecodeResult<ControlMsg> decode_control_msg(std::span<const std::uint8_t> bytes) {
  return wire::decode<ControlMsg>(bytes);
}

// Debug forms list fields in schema order, with the oneof case label wrapping the alternative's
// own form.
std::string debug_string(const InputEvent& event) { return wire::debug_string(event); }
std::string debug_string(const MouseMove& move) { return wire::debug_string(move); }
std::string debug_string(const MouseButton& button) { return wire::debug_string(button); }
std::string debug_string(const MouseScroll& scroll) { return wire::debug_string(scroll); }
std::string debug_string(const KeyEvent& key) { return wire::debug_string(key); }

}  // namespace zelk::net
