#include "zelk/core/control_writer.hpp"

namespace zelk::core {

ControlWriter::ControlWriter(std::unique_ptr<net::SendStream> send, std::shared_ptr<CipherState> cipher)
    : send_(std::move(send)), cipher_(std::move(cipher)) {}

asio::awaitable<std::expected<void, EngineError>> ControlWriter::send(MessageType type,
                                                                     std::vector<std::uint8_t> payload) {
  auto guard = co_await mu_.lock();
  co_return co_await send_sealed(*send_, *cipher_, type, payload);
}

asio::awaitable<ControlWriter::Locked> ControlWriter::lock() {
  auto guard = co_await mu_.lock();
  co_return Locked(std::move(guard), this);
}

}  // namespace zelk::core
