#include "zelk/core/consent_slot.hpp"

namespace zelk::core {

bool answer_consent(ConsentSlot& slot, ConsentDecision decision) {
  std::optional<ConsentResponder> responder;
  {
    std::lock_guard lock(slot.mu);
    responder.swap(slot.pending);
  }
  if (!responder) return false;
  return responder->try_send(decision) == zelk::SendStatus::Sent;
}

}  // namespace zelk::core
