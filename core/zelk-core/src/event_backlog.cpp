/*
 * Holds a session event receiver that nobody reads yet and lets the channel drop its oldest events
 * instead of making emitters wait. take hands the receiver out once and turns ordinary waiting
 * back on. A backlog that still holds a receiver when it is replaced or destroyed logs how many
 * events were dropped.
 */
#include "zelk/core/event_backlog.hpp"

#include "zelk/base/log.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::events";

}  // namespace

EventBacklog::EventBacklog(EventReceiver events) : events_(std::move(events)) {
  // Built with an empty receiver, the backlog stays empty and logs nothing.
  if (events_) events_.drop_oldest_when_full(true);
}

EventBacklog& EventBacklog::operator=(EventBacklog&& other) noexcept {
  if (this != &other) {
    // Reports on the receiver being replaced before it is overwritten.
    log_unread();
    events_ = std::move(other.events_);
  }
  return *this;
}

EventBacklog::~EventBacklog() { log_unread(); }

std::optional<EventReceiver> EventBacklog::take() {
  if (!events_) return std::nullopt;
  // From here on, a full channel makes emit wait again, as with any reader.
  events_.drop_oldest_when_full(false);
  if (const std::size_t dropped = events_.dropped(); dropped > 0) {
    log::info(kLog, "dropped the oldest session events before the event stream was taken",
              {log::kv("dropped", dropped), log::kv("kept", events_.size())});
  }
  // Moving the receiver out leaves this backlog empty, so a second take returns nullopt.
  return std::optional<EventReceiver>(std::move(events_));
}

void EventBacklog::log_unread() const {
  if (!events_) return;
  if (const std::size_t dropped = events_.dropped(); dropped > 0) {
    log::info(kLog, "dropped the oldest session events; nobody took the event stream",
              {log::kv("dropped", dropped)});
  }
}

}  // namespace zelk::core
