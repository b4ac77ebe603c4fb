/*
 * Gives callers the queued sink as the default InputSink, passing the display name through.
 */
#include "queued_sink.hpp"
#include "zelk/input/input_sink.hpp"

namespace zelk::input {

std::unique_ptr<InputSink> new_input_sink(const std::string& display) {
  return std::make_unique<QueuedInputSink>(QueuedSinkOptions{.display = display});
}

}  // namespace zelk::input
