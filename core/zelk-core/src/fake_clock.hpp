#pragma once
// Test support: a steady clock that moves only when the test moves it, for
// the tables that count time on an injected clock.

#include <chrono>
#include <functional>

namespace zelk::core::testing {

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now; };
  }
};

}  // namespace zelk::core::testing
