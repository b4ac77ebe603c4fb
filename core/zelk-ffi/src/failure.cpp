/*
 * Renders a Failure as multi-line text and maps errors to a "code|message" text for connect and
 * pair.
 */
#include "failure.hpp"

#include <fmt/format.h>

#include "zelk/core/engine_error.hpp"

namespace zelk::ffi {
namespace {

// Appends one cause whose first line starts after `lead`; later lines are indented by `indent`.
void append_cause(std::string& out, const std::string& lead, const std::string& cause, std::size_t indent) {
  // The cause is split at each '\n'; every line after the first gets `indent` spaces, so
  // "two\nmore" with indent 7 gives "two\n       more".
  out += lead;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    auto nl = cause.find('\n', start);
    if (!first) out += std::string(indent, ' ');
    // With no newline left, npos as the count appends the rest of the cause.
    out.append(cause, start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
    first = false;
  }
}

std::string code_of(const core::EngineError& e) {
  using Kind = core::EngineError::Kind;
  switch (e.kind) {
    // The match is case-sensitive: "host offline" codes as "offline", but "host Offline" codes as
    // "error".
    case Kind::Rendezvous: return e.text.find("offline") != std::string::npos ? "offline" : "error";
    case Kind::AuthFailed: return "auth_failed";
    case Kind::NoPeerLink: return "no_link";
    // The rejection's own code passes through unchanged, even when it is empty.
    case Kind::Rejected: return e.code;
    case Kind::HostKeyMismatch: return "host_key_mismatch";
    case Kind::NotPairedLocally: return "not_paired_locally";
    case Kind::RelayRefused: return "relay";
    case Kind::HostBusy: return "busy";
    default: return "error";
  }
}

}  // namespace

std::string report(const Failure& failure) {
  std::string out = failure.message;
  if (failure.causes.empty()) return out;
  out += "\n\nCaused by:";
  if (failure.causes.size() == 1) {
    append_cause(out, "\n    ", failure.causes.front(), 4);
    return out;
  }
  for (std::size_t i = 0; i < failure.causes.size(); ++i) {
    // For i = 1, "{:>5}: " yields four spaces, "1" and ": ", seven columns, which is why
    // continuation lines use indent 7.
    append_cause(out, fmt::format("\n{:>5}: ", i), failure.causes[i], 7);
  }
  return out;
}

std::string classify(const zelk::Error& error) {
  const auto* engine = error.as<core::EngineError>();
  // The message may itself contain '|', as in "|no reason|given".
  return (engine != nullptr ? code_of(*engine) : std::string("error")) + "|" + error.message();
}

std::string classify(const Failure& failure) { return "error|" + failure.message; }

}  // namespace zelk::ffi
