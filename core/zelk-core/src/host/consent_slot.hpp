#pragma once
// Where a hosting run's pending consent request waits for the person at the
// host: the hosted session parks a one-shot responder here, asks
// (ConsentRequested) and waits for the answer; the handle's answer_consent
// takes the responder out and answers through it.
//
// THREADING: the responder sits behind the slot's mutex, held only to put it
// in or take it out; the answer is sent outside it and may come from any
// thread. request() runs on the engine's strand.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "zelk/base/channel.hpp"
#include "zelk/core/hosting_handle.hpp"
#include "zelk/core/session_event.hpp"

namespace zelk::core {

// The sending end of a one-shot channel (capacity 1) whose receiver waits.
using ConsentResponder = zelk::Sender<ConsentDecision>;

class ConsentSlot {
 public:
  // ConsentRequested(peer), then the answer given within `wait`; a newer
  // request, or no answer in time, declines (nothing).
  asio::awaitable<ConsentDecision> request(EventSender& events, std::string peer, std::chrono::milliseconds wait);

  // Takes the parked responder out (leaving the slot empty) and sends the
  // decision; false when none was parked or its waiting side gave up already.
  bool answer(ConsentDecision decision);

  // Parks a responder as request() does (tests drive the slot with it).
  void park(ConsentResponder responder);
  bool parked() const;

 private:
  mutable std::mutex mu_;
  std::optional<ConsentResponder> pending_;
};

}  // namespace zelk::core
