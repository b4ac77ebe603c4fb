/*
 * Gives the owner of a hosting run its controls by forwarding each call to the shared
 * HostingRunState. A handle with no state, such as one moved from, answers false, does nothing, or
 * fails with stream_closed. Destroying a handle, or move-assigning over it, stops the run it held.
 */
#include "zelk/core/hosting_handle.hpp"

#include "zelk/core/engine_error.hpp"
#include "host/hosting_run_state.hpp"

namespace zelk::core {

HostingHandle::HostingHandle(std::shared_ptr<HostingRunState> state, EventReceiver events)
    : state_(std::move(state)), events_(std::move(events)) {}

HostingHandle& HostingHandle::operator=(HostingHandle&& other) noexcept {
  if (this != &other) {
    // The run this handle held is stopped before the other's state is taken, so assigning a new
    // run over a live handle ends the old run's loop.
    stop();
    state_ = std::move(other.state_);
    events_ = std::move(other.events_);
  }
  return *this;
}

HostingHandle::~HostingHandle() { stop(); }

std::optional<EventReceiver> HostingHandle::take_events() { return events_.take(); }

bool HostingHandle::end_hosting_session() { return state_ && state_->end_session(); }

asio::awaitable<zelk::Result<ChatMessage>> HostingHandle::host_send_chat(std::string text) {
  if (!state_) co_return zelk::fail(EngineError::stream_closed());
  // The local copy keeps the state alive across the suspension, even if the handle is moved or
  // destroyed while the send is in flight.
  auto state = state_;
  co_return co_await state->send_chat(std::move(text));
}

asio::awaitable<zelk::Result<void>> HostingHandle::host_send_file(std::string path) {
  if (!state_) co_return zelk::fail(EngineError::stream_closed());
  auto state = state_;
  co_return co_await state->send_file(std::move(path));
}

bool HostingHandle::answer_consent(ConsentDecision decision) {
  return state_ && state_->consent().answer(std::move(decision));
}

void HostingHandle::set_session_password(std::string password) {
  if (state_) state_->set_session_password(std::move(password));
}

void HostingHandle::set_input_observer(std::shared_ptr<InputObserver> observer) {
  if (state_) state_->set_input_observer(std::move(observer));
}

void HostingHandle::stop() {
  if (state_) state_->stop();
}

}  // namespace zelk::core
