#pragma once
// The byte-stream seam between the QUIC transport and everything above it.
//
// A RecvStream is the receiving half of a QUIC stream, a SendStream the sending
// half; the QUIC layer implements both, and tests may use the in-memory pipe in
// zelk/net/testing/memory_stream.hpp. Framing, sealing and the relay splice only
// ever see these interfaces.
//
// Threading: a stream belongs to the connection's strand; its awaitables are
// awaited from coroutines running on the engine's io_context. One reader per
// receive stream and one writer at a time per send stream (callers serialise).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace zelk::net {

// A failed stream or connection operation, as the transport reports it.
struct StreamError {
  enum class Kind {
    Reset,             // the peer reset the stream (code carries its error code)
    Stopped,           // the peer asked us to stop sending (code carries its error code)
    ConnectionClosed,  // the connection is gone (closed by either side, idle, or lost)
    FinishedEarly,     // read_exact: the stream ended before the buffer was full
    Closed,            // the stream was already finished or reset locally
    Cancelled,         // the caller cancelled the operation
  };
  Kind kind;
  std::uint64_t code = 0;
  std::string text;
  std::string message() const { return text; }
};

template <class T>
using StreamResult = std::expected<T, StreamError>;

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  virtual std::int64_t id() const = 0;

  // Delivers between 1 and buf.size() bytes, or 0 once the peer finished the
  // stream and every byte before the end has been read.
  virtual asio::awaitable<StreamResult<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;

  // Asks the peer to stop sending (STOP_SENDING with this code).
  virtual void stop(std::uint64_t code) = 0;

  // Fills buf completely; FinishedEarly when the stream ends first.
  asio::awaitable<StreamResult<void>> read_exact(std::span<std::uint8_t> buf);
};

class SendStream {
 public:
  virtual ~SendStream() = default;
  virtual std::int64_t id() const = 0;

  // Takes the bytes over and completes once the transport has accepted them
  // (buffered within flow control); suspends while the stream has no room.
  virtual asio::awaitable<StreamResult<void>> write(std::vector<std::uint8_t> data) = 0;

  // Marks the end of the stream (FIN) after everything written so far.
  virtual asio::awaitable<StreamResult<void>> finish() = 0;

  // Completes once the peer has acknowledged every byte written so far (it
  // holds them, whatever happens to the connection next); fails when the
  // stream is reset or stopped, or the connection ends, first.
  virtual asio::awaitable<StreamResult<void>> delivered() = 0;

  // Abandons the stream (RESET_STREAM with this code).
  virtual void reset(std::uint64_t code) = 0;

  // Written bytes the transport holds but has not sent yet: whatever is
  // written next waits behind them. A stream that sends at once has none.
  virtual std::uint64_t unsent() const { return 0; }

  // Completes once at most `bytes` written bytes are unsent, so that a writer
  // of bulk data can keep only a little ahead of what others write; fails as
  // write() does when the stream or connection ends first.
  virtual asio::awaitable<StreamResult<void>> unsent_at_most(std::uint64_t bytes) {
    (void)bytes;
    co_return StreamResult<void>{};
  }

  // Completes once a writer of bulk data may write its next piece: at most
  // `lead` written bytes are unsent, and, where the transport can tell, no
  // more are in flight than keep the path's queue short, so that what others
  // write next does not wait behind a full buffer on the way.
  virtual asio::awaitable<StreamResult<void>> bulk_room(std::uint64_t lead) { return unsent_at_most(lead); }

  // How fast this stream sends its bytes when it has plenty to send, in
  // bytes per second; 0 while not known.
  virtual std::uint64_t send_rate() const { return 0; }

  asio::awaitable<StreamResult<void>> write_all(std::span<const std::uint8_t> data) {
    return write(std::vector<std::uint8_t>(data.begin(), data.end()));
  }
};

}  // namespace zelk::net
