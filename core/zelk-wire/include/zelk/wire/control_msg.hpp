#pragma once
// The messages of a peer session's control stream: ControlMsg and every member
// of its body. Handshake messages travel in plain frames, everything after the
// handshake in sealed frames of type 1. Plain records; each oneof is a
// std::variant whose std::monostate means "none".
//
// Threading: plain values; encoding and decoding are pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zelk/wire/decode_error.hpp"
#include "zelk/wire/wire.hpp"

namespace zelk::net {

// Viewer to host, the first message of a session.
struct AuthStart {
  Bytes spake_msg;        // the viewer's SPAKE2 message, 33 bytes
  std::int32_t role = 0;  // the viewer engine's role number
  std::string display_name;
  Bytes device_pub_key;  // Ed25519 public key, 32 bytes
  Bytes device_sig;      // signature over the viewer authentication transcript, 64 bytes
  bool pairing = false;  // authenticating with a pairing code, not the session password
  bool operator==(const AuthStart&) const = default;
};

// Host's SPAKE2 reply (all four fields), then the viewer's key confirmation
// (key_confirm alone).
struct AuthFinish {
  Bytes spake_msg;
  Bytes key_confirm;  // 32 bytes
  Bytes device_pub_key;
  Bytes device_sig;
  bool operator==(const AuthFinish&) const = default;
};

// What a host grants a viewer. In memory and on the wire in this order.
struct Permissions {
  bool view = false;
  bool control = false;
  bool clipboard = false;
  bool files = false;
  bool audio = false;
  bool operator==(const Permissions&) const = default;
};

struct AuthResult {
  bool ok = false;
  std::string error;
  std::optional<Permissions> granted;  // presence survives the wire
  std::string code;                    // "not_paired", "locked_out", "no_pairing", "bad_signature", "paired", or empty
  bool operator==(const AuthResult&) const = default;
};

// Pointer positions are normalised to the remote monitor: 0.0 left/top, 1.0 right/bottom.
struct MouseMove {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const MouseMove&) const = default;
};

struct MouseButton {
  std::uint32_t button = 0;  // 0 left, 1 right, 2 middle, 4 and 5 extra buttons
  bool down = false;
  double x = 0.0;
  double y = 0.0;
  bool operator==(const MouseButton&) const = default;
};

// Scroll amounts in wheel notches.
struct MouseScroll {
  double dx = 0.0;
  double dy = 0.0;
  bool operator==(const MouseScroll&) const = default;
};

struct KeyEvent {
  std::uint32_t keycode = 0;    // USB HID usage (keyboard page), page optionally in the upper 16 bits
  bool down = false;
  std::uint32_t modifiers = 0;  // shift 1, ctrl 2, alt 4, meta 8
  bool operator==(const KeyEvent&) const = default;
};

struct InputEvent {
  using Kind = std::variant<std::monostate, MouseMove, MouseButton, MouseScroll, KeyEvent>;
  Kind kind;
  bool operator==(const InputEvent&) const = default;
};

struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};

struct Monitor {
  std::uint32_t index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

struct MonitorList {
  std::vector<Monitor> monitors;
  bool operator==(const MonitorList&) const = default;
};

struct SelectMonitor {
  std::uint32_t index = 0;
  bool operator==(const SelectMonitor&) const = default;
};

// The requested video quality preset, a bare int32 on the wire (body field 9).
// The viewer sends 1 (speed), 2 (balanced) or 3 (quality); any value may arrive.
struct Quality {
  std::int32_t value = 0;
  bool operator==(const Quality&) const = default;
};

struct Ping {
  std::uint64_t t = 0;  // sender's wall clock, Unix milliseconds
  bool operator==(const Ping&) const = default;
};

struct Pong {
  std::uint64_t t = 0;  // the answered Ping's t, unchanged
  bool operator==(const Pong&) const = default;
};

struct RebootRequest {
  bool safe_mode = false;
  bool operator==(const RebootRequest&) const = default;
};

struct SessionEnd {
  std::string reason;
  bool operator==(const SessionEnd&) const = default;
};

struct ControlMsg {
  using Body = std::variant<std::monostate,  // no body
                            AuthStart, AuthFinish, AuthResult, InputEvent, Clipboard, MonitorList,
                            SelectMonitor, Quality, Permissions, Ping, Pong, RebootRequest, SessionEnd>;
  std::uint64_t seq = 0;
  Body body;
  bool operator==(const ControlMsg&) const = default;
};

std::size_t encoded_len(const ControlMsg& msg);
// The message's bytes in a buffer of exactly encoded_len bytes. A set body is
// always written, also when all its fields are defaults.
Bytes encode_control_msg(const ControlMsg& msg);
// The session engine wraps failures as its Decode error (zelk/core/handshake_frame.hpp).
DecodeResult<ControlMsg> decode_control_msg(std::span<const std::uint8_t> bytes);

// Debug forms for log lines, e.g.
// `InputEvent { kind: Key(KeyEvent { keycode: 4, down: true, modifiers: 0 }) }`.
std::string debug_string(const InputEvent& event);
std::string debug_string(const MouseMove& move);
std::string debug_string(const MouseButton& button);
std::string debug_string(const MouseScroll& scroll);
std::string debug_string(const KeyEvent& key);

}  // namespace zelk::net
