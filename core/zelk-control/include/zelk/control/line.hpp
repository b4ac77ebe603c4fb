#pragma once
// The line framing of the agent's control socket, shared by the client and the
// agent: one connection carries one request line and one reply line, each a
// compact JSON object followed by a line feed, each read up to 64 KiB.
//
// THREADING: LineBuffer is a plain value owned by one reader; the rest is pure.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zelk/control/messages.hpp"

namespace zelk::control {

// Where the agent listens unless told otherwise (tests pass their own path).
inline constexpr std::string_view kDefaultSocketPath = "/run/brevane/Brevane-agent";

// Most bytes either side reads for the line it receives.
inline constexpr std::size_t kMaxLineBytes = 65536;
// Size of one read from the socket.
inline constexpr std::size_t kReadChunkBytes = 8192;

// "stream did not contain valid UTF-8"
struct InvalidUtf8 {
  std::string message() const { return "stream did not contain valid UTF-8"; }
};

// Collects the bytes of one received line: everything up to and including the
// first line feed, or up to the end of the stream or kMaxLineBytes, whichever
// comes first. Bytes after the line feed are dropped.
class LineBuffer {
 public:
  // How many bytes the next read may ask for (0 once the line is complete).
  std::size_t wanted() const;
  // Adds what one read returned; returns true once the line is complete.
  bool add(std::span<const char> bytes);
  bool complete() const { return complete_; }
  // Whether kMaxLineBytes came without a line feed among them: the line is
  // longer than either side reads, and what was kept is only its start.
  bool too_long() const { return too_long_; }
  // The end of the stream completes the line with what has come so far.
  void end_of_stream() { complete_ = true; }
  // The line with its trailing white space dropped, or InvalidUtf8.
  std::expected<std::string, InvalidUtf8> take();

 private:
  std::string bytes_;
  bool complete_ = false;
  bool too_long_ = false;
};

// `text` without trailing Unicode White_Space (which takes the LF and any CR).
std::string_view trim_white_space_end(std::string_view text);

// The framed lines: the written message and one line feed.
std::string request_line(const Request& request);
std::string reply_line(const Reply& reply);

}  // namespace zelk::control
