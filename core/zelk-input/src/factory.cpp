#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "queued_sink.hpp"
#include "zelk/base/log.hpp"
#include "zelk/input/input_sink.hpp"

namespace zelk::input {
namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

std::unique_ptr<InputSink> new_input_sink(const std::string& display) {
  return std::make_unique<QueuedInputSink>(QueuedSinkOptions{.display = display});
}

std::unique_ptr<InputSink> make_input_sink() {
  const char* choice = std::getenv("ZELK_INPUT_SINK");
  if (choice != nullptr && equals_ascii_nocase(choice, "noop")) {
    log::info("zelk_core::host", "ZELK_INPUT_SINK=noop: remote input is decoded but not injected");
    return new_noop_sink();
  }
  return new_input_sink();
}

}  // namespace zelk::input
