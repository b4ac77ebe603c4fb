#pragma once
// The agent's error value: a message with the chain of causes beneath it,
// outermost first. A log line shows only the message; a text handed to a
// client (a control reply, a report file) shows the whole chain joined by
// ": " (full()).
//
// THREADING: a plain value.

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zelk::agent {

class AgentError {
 public:
  AgentError() = default;
  explicit AgentError(std::string message) : message_(std::move(message)) {}
  AgentError(std::string message, std::string cause) : message_(std::move(message)) {
    causes_.push_back(std::move(cause));
  }
  // `message` caused by `inner` (its message and causes become the causes).
  AgentError(std::string message, const AgentError& inner) : message_(std::move(message)) {
    causes_.push_back(inner.message_);
    causes_.insert(causes_.end(), inner.causes_.begin(), inner.causes_.end());
  }

  static AgentError os(std::string message, std::error_code ec) { return AgentError(std::move(message), ec.message()); }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // What a command writes to standard error when it ends with this error:
  // "Error: " and the message, then, when there are causes, a blank line,
  // "Caused by:" and one line per cause: a single cause indented by four
  // blanks, several numbered from 0 in five columns then ": ". A cause's
  // further lines are indented to its text.
  std::string report() const {
    std::string out = "Error: " + message_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    const bool numbered = causes_.size() > 1;
    for (std::size_t i = 0; i < causes_.size(); ++i) {
      std::string head = "    ";
      if (numbered) {
        head = std::to_string(i);
        head.insert(0, head.size() < 5 ? 5 - head.size() : 0, ' ');
        head += ": ";
      }
      const std::string pad(numbered ? 7 : 4, ' ');
      out += "\n" + head;
      for (char ch : causes_[i]) {
        out += ch;
        if (ch == '\n') out += pad;
      }
    }
    return out;
  }
  std::string full() const {
    std::string out = message_;
    for (const auto& c : causes_) out += ": " + c;
    return out;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using AgentResult = std::expected<T, AgentError>;

inline std::unexpected<AgentError> agent_fail(AgentError e) { return std::unexpected<AgentError>(std::move(e)); }

}  // namespace zelk::agent
