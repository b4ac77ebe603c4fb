#pragma once
// The platform half of input injection: executes one command at a time on
// the input thread (XTest on Linux).
//
// Threading: made, used and destroyed on one input thread.

#include <memory>
#include <string>

#include "input_command.hpp"
#include "zelk/base/error.hpp"

namespace zelk::input {

class Injector {
 public:
  virtual ~Injector() = default;
  // Failures are InputError::Unavailable with the reason.
  virtual Result<void> execute(const InputCommand& command) = 0;
};

// Injects into the X display `display` (empty: DISPLAY), connecting on the
// first command and again after the connection is lost.
std::unique_ptr<Injector> new_platform_injector(std::string display);

}  // namespace zelk::input
