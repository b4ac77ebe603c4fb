#pragma once
// Where a host's pending consent request waits for the person at the host:
// the connection driver parks a one-shot responder here and waits for its
// answer; the application's decision takes it out and answers through it.
// Beside it, the consent-required flag: set once the application starts hosting, after
// which viewers with the session password need consent.
//
// THREADING: the responder sits behind the slot's mutex, held only to put it
// in or take it out; the answer is sent outside it and may come from any
// thread. `consent_required` is read and changed atomically.

#include <atomic>
#include <mutex>
#include <optional>

#include "zelk/base/channel.hpp"
#include "zelk/wire/control_msg.hpp"

namespace zelk::core {

// Allowed with these five flags, or declined (absent).
using ConsentDecision = std::optional<net::Permissions>;
// The sending end of a one-shot channel (capacity 1) whose receiver waits.
using ConsentResponder = zelk::Sender<ConsentDecision>;

struct ConsentSlot {
  std::mutex mu;
  std::optional<ConsentResponder> pending;
  std::atomic<bool> consent_required{false};
};

// Takes the parked responder out (leaving the slot empty) and sends the
// decision; false when none was parked or its waiting side gave up already.
bool answer_consent(ConsentSlot& slot, ConsentDecision decision);

}  // namespace zelk::core
