#pragma once
// The messages of the agent's control socket: one Request from the desktop
// side, one Reply from the agent, each one compact JSON object on one line.
//
// Both ends read and write them only through the four functions below, so the
// text that reaches either side is always in the written form: members the
// reader does not know are dropped, absent optional members come out as null,
// members stand in a fixed order with the tag ("cmd" / "reply") first.
//
// The readers fail with one ReadError whose text names the problem and ends in
// " at line L column C" (bytes from the line start); the texts are relied on by
// other programs, so they are fixed.
//
// THREADING: plain values and pure functions; use from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelk::control {

// Why a text could not be read as a message.
struct ReadError {
  std::string text;
  std::string message() const { return text; }
  bool operator==(const ReadError&) const = default;
};

enum class EventKind { Paired, Alert };

// A pairing code and the end of its validity (Unix seconds).
struct Code {
  std::string code;
  std::int64_t expires_at = 0;
  bool operator==(const Code&) const = default;
};

// A device paired with the agent.
struct Device {
  std::string key;  // 64 lowercase hex characters
  std::string name;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> last_seen;  // never connected: nullopt
  bool operator==(const Device&) const = default;
};

// One of the agent's recent events.
struct Event {
  std::uint64_t seq = 0;
  EventKind kind = EventKind::Paired;
  std::string text;
  bool operator==(const Event&) const = default;
};

// The agent's state, the body of a "status" reply.
struct Status {
  std::string version;
  std::string device_id;
  std::string public_key;
  bool online = false;
  std::optional<std::string> connected;
  std::optional<Code> pairing;
  std::vector<Device> paired;
  std::vector<Event> events;  // oldest first
  bool operator==(const Status&) const = default;
};

// Requests ("cmd").
struct StatusRequest {
  bool operator==(const StatusRequest&) const = default;
};
struct StartPairingRequest {
  bool operator==(const StartPairingRequest&) const = default;
};
struct CancelPairingRequest {
  bool operator==(const CancelPairingRequest&) const = default;
};
struct UnpairRequest {
  std::string key;
  bool operator==(const UnpairRequest&) const = default;
};
struct SetPasswordRequest {
  std::string password;
  bool operator==(const SetPasswordRequest&) const = default;
};
struct DisconnectRequest {
  bool operator==(const DisconnectRequest&) const = default;
};

using Request = std::variant<StatusRequest, StartPairingRequest, CancelPairingRequest, UnpairRequest,
                             SetPasswordRequest, DisconnectRequest>;

// Replies ("reply"): Status, Code, Done or ErrorReply.
struct Done {
  bool changed = false;
  bool operator==(const Done&) const = default;
};
struct ErrorReply {
  std::string message;
  bool operator==(const ErrorReply&) const = default;
};

using Reply = std::variant<Status, Code, Done, ErrorReply>;

// JSON text to message. The text is read as it is (leading white space is
// skipped; after the object only space, tab, CR and LF may follow).
std::expected<Request, ReadError> read_request(std::string_view json);
std::expected<Reply, ReadError> read_reply(std::string_view json);

// Message to compact JSON text, without a line feed.
std::string write_request(const Request& request);
std::string write_reply(const Reply& reply);

}  // namespace zelk::control
