/*
 * Builds an InputSink that injects nothing and only logs, at debug level, the description of each
 * event.
 */
#include "zelk/base/log.hpp"
#include "zelk/input/input_sink.hpp"

namespace zelk::input {
namespace {

class NoopSink final : public InputSink {
 public:
  // Fails only where describe_input_event does, for an event with no kind.
  Result<void> inject(const net::InputEvent& event, const ScreenArea& area) override {
    auto description = describe_input_event(event, area);
    if (!description) return std::unexpected(description.error());
    log::debug("zelk_input", "NoopSink drop: " + *description);
    return {};
  }
};

}  // namespace

std::unique_ptr<InputSink> new_noop_sink() { return std::make_unique<NoopSink>(); }

}  // namespace zelk::input
