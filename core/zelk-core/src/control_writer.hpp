#pragma once
// The sending side of a session's sealed control stream: the stream's send
// half and the session's sending CipherState behind one asynchronous lock, so
// that the frames of concurrent senders (session commands, chat, file chunks,
// pings) never interleave, while file chunks keep only a little ahead of the
// rest (send_bulk); the bookkeeping of the files this side sends
// (outgoing_transfers.hpp); and the orderly end of the stream.
//
// Ending: closing a QUIC connection drops whatever the peer has not
// acknowledged yet, so before a session's connection is closed, end() writes
// the last frame (SessionEnd), finishes the stream and waits until the peer
// has acknowledged every byte, and drain() waits the same way without
// ending the stream. Both give up after SessionWaits::end.
//
// THREADING: the stream belongs to its connection's executor (the engine's
// strand): await send(), lock(), end() and drain() from coroutines there, and
// release the last handle there. The lock itself is FIFO and never blocks a
// thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelk/core/engine_error.hpp"
#include "viewer/outgoing_transfers.hpp"
#include "link/secure.hpp"
#include "zelk/core/engine_config.hpp"
#include "zelk/base/async_mutex.hpp"
#include "zelk/net/stream.hpp"

namespace zelk::core {

class ControlWriter {
 public:
  ControlWriter(std::unique_ptr<net::SendStream> send, std::shared_ptr<CipherState> cipher, SessionWaits waits = {});

  // Seals [type][payload] and writes it as one frame while holding the lock.
  // A payload too large for one frame (kMaxStreamPayload) is refused before
  // anything is sealed or written: Rejected "message_too_large" ("chat
  // message too large for one frame: N bytes (at most M)" for a chat line);
  // the session goes on.
  asio::awaitable<std::expected<void, EngineError>> send(MessageType type, std::vector<std::uint8_t> payload);

  // A frame of bulk data (a file chunk) laid out by wire_frame_buffer
  // (link/secure.hpp) and sealed ahead (seal_wire_frame_in_place under
  // sealing(), on any thread) with counter `sealed_with`: waits, without the
  // lock, until at most `lead` bytes written before are still unsent and no
  // more are in flight than keep the path's bottleneck queue short
  // (SendStream::bulk_room), then writes it under the lock. Frames sent with
  // send() meanwhile go ahead of it, so a key press finds at most `lead` plus
  // one bulk frame of file data in front of it in the stream, and only a few
  // milliseconds of it queued on the way, however much is waiting. Should so
  // many frames have gone out since it was sealed that the receiver's replay
  // window might refuse it, it is sealed again under a fresh counter first.
  asio::awaitable<std::expected<void, EngineError>> send_bulk(std::vector<std::uint8_t> frame, std::uint64_t lead,
                                                              std::uint64_t sealed_with);
  // The sending state, for sealing bulk frames ahead.
  const std::shared_ptr<CipherState>& sealing() const { return cipher_; }

  // How fast the control stream sends when busy (bytes per second; 0: not known yet).
  std::uint64_t send_rate() const { return send_->send_rate(); }

  // Writes `session_end` (an encoded ControlMsg) as the stream's last frame,
  // finishes the stream and waits until the peer has acknowledged all of it
  // (see the header comment). Later sends fail.
  asio::awaitable<void> end(std::vector<std::uint8_t> session_end);
  // Waits until the peer has acknowledged everything written so far.
  asio::awaitable<void> drain();

  OutgoingTransfers& transfers() { return transfers_; }
  const SessionWaits& waits() const { return waits_; }

  // Exclusive use for several frames in a row.
  class Locked {
   public:
    net::SendStream& stream() { return *writer_->send_; }
    CipherState& cipher() { return *writer_->cipher_; }

   private:
    friend class ControlWriter;
    Locked(zelk::AsyncMutex::Guard guard, ControlWriter* writer) : guard_(std::move(guard)), writer_(writer) {}
    zelk::AsyncMutex::Guard guard_;
    ControlWriter* writer_;
  };
  asio::awaitable<Locked> lock();

 private:
  asio::awaitable<bool> finish_and_wait(std::vector<std::uint8_t> last, bool finish);

  zelk::AsyncMutex mu_;
  std::unique_ptr<net::SendStream> send_;
  std::shared_ptr<CipherState> cipher_;
  const SessionWaits waits_;
  OutgoingTransfers transfers_;
};

}  // namespace zelk::core
