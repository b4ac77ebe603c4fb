#pragma once
// The sending side of a session's sealed control stream: the stream's send
// half and the session's sending CipherState behind one asynchronous lock, so
// that the frames of concurrent senders (session commands, chat, file chunks,
// pings) never interleave.
//
// THREADING: the stream belongs to its connection's executor (the engine's
// strand): await send() and lock() from coroutines there, and release the
// last handle there. The lock itself is FIFO and never blocks a thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelk/core/engine_error.hpp"
#include "zelk/core/secure.hpp"
#include "zelk/net/async_mutex.hpp"
#include "zelk/net/stream.hpp"

namespace zelk::core {

class ControlWriter {
 public:
  ControlWriter(std::unique_ptr<net::SendStream> send, std::shared_ptr<CipherState> cipher);

  // Seals [type][payload] and writes it as one frame while holding the lock.
  asio::awaitable<std::expected<void, EngineError>> send(MessageType type, std::vector<std::uint8_t> payload);

  // Exclusive use for several frames in a row.
  class Locked {
   public:
    net::SendStream& stream() { return *writer_->send_; }
    CipherState& cipher() { return *writer_->cipher_; }

   private:
    friend class ControlWriter;
    Locked(net::AsyncMutex::Guard guard, ControlWriter* writer) : guard_(std::move(guard)), writer_(writer) {}
    net::AsyncMutex::Guard guard_;
    ControlWriter* writer_;
  };
  asio::awaitable<Locked> lock();

 private:
  net::AsyncMutex mu_;
  std::unique_ptr<net::SendStream> send_;
  std::shared_ptr<CipherState> cipher_;
};

}  // namespace zelk::core
