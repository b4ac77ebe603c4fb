#include "control_writer.hpp"

#include <fmt/format.h>

#include "zelk/base/timeout.hpp"

namespace zelk::core {

ControlWriter::ControlWriter(std::unique_ptr<net::SendStream> send, std::shared_ptr<CipherState> cipher,
                             SessionWaits waits)
    : send_(std::move(send)), cipher_(std::move(cipher)), waits_(waits) {}

asio::awaitable<std::expected<void, EngineError>> ControlWriter::send(MessageType type,
                                                                     std::vector<std::uint8_t> payload) {
  // The peer would refuse the frame and end the session; the sender is told instead.
  if (payload.size() > kMaxStreamPayload) {
    co_return std::unexpected(rejected(
        "message_too_large", fmt::format("{} too large for one frame: {} bytes (at most {})",
                                         type == MessageType::Chat ? "chat message" : "message", payload.size(),
                                         kMaxStreamPayload)));
  }
  auto guard = co_await mu_.lock();
  co_return co_await send_sealed(*send_, *cipher_, type, payload);
}

asio::awaitable<std::expected<void, EngineError>> ControlWriter::send_bulk(std::vector<std::uint8_t> frame,
                                                                          std::uint64_t lead,
                                                                          std::uint64_t sealed_with) {
  if (auto left = co_await send_->bulk_room(lead); !left) {
    co_return std::unexpected(EngineError::secure(left.error().message()));
  }
  // The frames sealed since all arrive before this one: keep well inside
  // the window of counters the receiver still opens behind the highest.
  if (cipher_->counter() - sealed_with > kReplayWindow / 2) reseal_wire_frame_in_place(*cipher_, frame);
  auto guard = co_await mu_.lock();
  auto written = co_await send_->write(std::move(frame));
  if (!written) co_return std::unexpected(EngineError::secure(written.error().message()));
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<void> ControlWriter::end(std::vector<std::uint8_t> session_end) {
  // The bound covers the wait for the lock too: a sender stuck on a peer that
  // stopped reading must not hold the end up.
  co_await zelk::with_timeout(finish_and_wait(std::move(session_end), true), waits_.end);
}

asio::awaitable<void> ControlWriter::drain() {
  std::vector<std::uint8_t> nothing;
  co_await zelk::with_timeout(finish_and_wait(std::move(nothing), false), waits_.end);
}

asio::awaitable<bool> ControlWriter::finish_and_wait(std::vector<std::uint8_t> last, bool finish) {
  auto guard = co_await mu_.lock();
  if (finish) {
    // A session already gone has nobody to tell.
    if (!co_await send_sealed(*send_, *cipher_, MessageType::Control, last)) co_return false;
    if (!co_await send_->finish()) co_return false;
  }
  co_return (co_await send_->delivered()).has_value();
}

asio::awaitable<ControlWriter::Locked> ControlWriter::lock() {
  auto guard = co_await mu_.lock();
  co_return Locked(std::move(guard), this);
}

}  // namespace zelk::core
