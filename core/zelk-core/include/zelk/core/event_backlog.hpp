#pragma once
// The receiving end of a viewer session's or hosting run's event channel
// until its reader comes. Meanwhile the channel keeps the newest events (as
// many as it holds) and drops the oldest beyond them, so that the engine's
// tasks (a chat line's echo, the control reader, the statistics) never wait
// for a reader that may never come, and the session keeps answering. take()
// hands the receiver out once, back in the channel's ordinary mode (ordinary
// events wait for room again), and logs how many events were dropped before;
// a backlog that goes without being taken logs its count then.
//
// THREADING: one owner at a time; the owner serialises take() when several
// threads may call it. The channel's senders emit meanwhile from any thread.

#include <optional>

#include "zelk/core/session_event.hpp"

namespace zelk::core {

class EventBacklog {
 public:
  EventBacklog() = default;
  explicit EventBacklog(EventReceiver events);
  EventBacklog(EventBacklog&& other) noexcept = default;
  EventBacklog& operator=(EventBacklog&& other) noexcept;
  EventBacklog(const EventBacklog&) = delete;
  EventBacklog& operator=(const EventBacklog&) = delete;
  ~EventBacklog();

  // The receiver with the events kept for it; nothing after the first call.
  std::optional<EventReceiver> take();

 private:
  void log_unread() const;

  EventReceiver events_;  // empty once taken
};

}  // namespace zelk::core
