#pragma once
// How an operation's failure reaches the application: a message with its
// chain of causes (Failure), rendered as the error text of an error reply
// (report), or, for connect and pair, as a coded text "code|message"
// (classify).
//
// The report is the message alone when there is no cause; otherwise a blank
// line, "Caused by:" and the causes: one cause indented by four spaces, two
// or more each behind its index from 0, right-aligned in five columns, and
// ": " (continuation lines of a cause indented by seven spaces, four for a
// single cause).
//
// THREADING: plain values.

#include <string>
#include <vector>

#include "zelk/base/error.hpp"

namespace zelk::ffi {

struct Failure {
  std::string message;
  std::vector<std::string> causes;

  static Failure of(const zelk::Error& error) { return {error.message(), {}}; }
  // The hop's failure: the engine task did not run to its end.
  static Failure engine_task(const std::string& description) { return {"engine task failed: " + description, {}}; }
};

std::string report(const Failure& failure);

// "code|message": the code from the EngineError the error carries (see
// failure.cpp), "error" for anything else; the message is the error's own
// display text, without causes.
std::string classify(const zelk::Error& error);
// A failure that is no engine error at all (the hop's) is coded "error".
std::string classify(const Failure& failure);

}  // namespace zelk::ffi
