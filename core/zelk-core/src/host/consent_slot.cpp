#include "host/consent_slot.hpp"

#include "zelk/base/timeout.hpp"

namespace zelk::core {

asio::awaitable<ConsentDecision> ConsentSlot::request(EventSender& events, std::string peer,
                                                      std::chrono::milliseconds wait) {
  auto [responder, answer] = zelk::make_channel<ConsentDecision>(1);
  // A request still waiting on the replaced responder ends as declined.
  park(std::move(responder));
  SessionEvent asked = event::ConsentRequested{std::move(peer)};
  co_await emit(events, std::move(asked));
  // Once this side gives up, the parked responder is dead: a late answer
  // finds nobody and reports so.
  auto decision = co_await zelk::value_within(answer.recv(), wait);
  if (!decision) co_return std::nullopt;
  co_return std::move(*decision);
}

bool ConsentSlot::answer(ConsentDecision decision) {
  std::optional<ConsentResponder> responder;
  {
    std::lock_guard lock(mu_);
    responder.swap(pending_);
  }
  if (!responder) return false;
  return responder->try_send(decision) == zelk::SendStatus::Sent;
}

void ConsentSlot::park(ConsentResponder responder) {
  std::optional<ConsentResponder> replaced(std::move(responder));
  {
    std::lock_guard lock(mu_);
    pending_.swap(replaced);
  }
}

bool ConsentSlot::parked() const {
  std::lock_guard lock(mu_);
  return pending_.has_value();
}

}  // namespace zelk::core
