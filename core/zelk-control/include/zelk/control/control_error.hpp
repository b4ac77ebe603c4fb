#pragma once
// The ways a request to the agent can fail, with the texts the desktop side
// shows. Some carry one underlying cause (a system error, the reader's text),
// which the caller renders below the message.
//
// THREADING: a plain value.

#include <optional>
#include <string>
#include <utility>

namespace zelk::control {

class ControlError {
 public:
  enum class Kind {
    BadRequest,   // the caller's text is no readable request: the reader's text
    NotRunning,   // "the Brevane service is not running" (cause: last connect error)
    WriteFailed,  // the system's text, or "failed to write whole buffer"
    ReadFailed,   // the system's text, or "stream did not contain valid UTF-8"
    BadReply,     // "the Brevane service sent a bad reply" (cause: the reader's text)
    NoAnswer,     // "the Brevane service did not answer"
    TaskFailed,   // "the control request task failed" (cause: why the job failed)
  };

  static ControlError bad_request(std::string reader_text) { return {Kind::BadRequest, std::move(reader_text), {}}; }
  static ControlError not_running(std::string system_error) { return {Kind::NotRunning, {}, std::move(system_error)}; }
  static ControlError write_failed(std::string text) { return {Kind::WriteFailed, std::move(text), {}}; }
  static ControlError read_failed(std::string text) { return {Kind::ReadFailed, std::move(text), {}}; }
  static ControlError bad_reply(std::string reader_text) { return {Kind::BadReply, {}, std::move(reader_text)}; }
  static ControlError no_answer() { return {Kind::NoAnswer, {}, {}}; }

  Kind kind() const { return kind_; }
  std::string message() const;
  // The one underlying cause, for NotRunning, BadReply and TaskFailed.
  const std::optional<std::string>& cause() const { return cause_; }

 private:
  ControlError(Kind kind, std::string text, std::optional<std::string> cause)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
  Kind kind_;
  std::string text_;
  std::optional<std::string> cause_;
};

}  // namespace zelk::control
