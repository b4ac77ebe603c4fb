#pragma once
// The frames of a session's sealed control stream, read ahead of the reader
// that acts on them. Large frames (file chunks) are opened on the blocking
// pool while the stream's next frames are read, so that neither their opening
// nor the hand-over to the pool holds up the reading: the frames that arrive
// while one is being opened queue behind it and the same job opens them all,
// one hand-over for a burst of chunks rather than two for each. Frames still
// come out in stream order, each with what recv_sealed (secure.hpp) would
// have said of it: the frame, the clean end (std::nullopt) or the error that
// ended the stream. At most kAhead frames wait to be taken. Buffers of frames
// handed back (recycle) are read into again: a fresh 256 KiB buffer costs a
// zero fill and a page fault per 4 KiB.
//
// THREADING: construct, await next(), recycle and destroy on the stream's
// executor (the engine's strand). From the first next() on, the reading runs
// as a task on that executor; destroying the reader stops it. The openings
// run on the blocking pool and hand their frames back through channels.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "link/secure.hpp"
#include "zelk/base/channel.hpp"
#include "zelk/base/task.hpp"
#include "zelk/core/engine_error.hpp"
#include "zelk/core/pixel_buffer_pool.hpp"
#include "zelk/net/stream.hpp"

namespace zelk::core {

class SealedFrameReader {
 public:
  using Result = std::expected<std::optional<OpenedFrame>, EngineError>;
  static constexpr std::size_t kAhead = 8;

  SealedFrameReader(std::unique_ptr<net::RecvStream> in, std::shared_ptr<CipherState> state);
  SealedFrameReader(const SealedFrameReader&) = delete;
  SealedFrameReader& operator=(const SealedFrameReader&) = delete;

  // The next frame; once it has returned the end or an error, do not call it again.
  asio::awaitable<Result> next();
  // A frame done with: its buffer may take a later one.
  void recycle(OpenedFrame frame);

 private:
  // One frame: opened already, or still being opened on the pool.
  using Slot = zelk::Receiver<Result>;

  std::unique_ptr<net::RecvStream> in_;  // until the reading task takes it
  std::shared_ptr<CipherState> state_;
  std::shared_ptr<PixelBufferPool> buffers_;  // of large frames
  std::optional<zelk::Receiver<Slot>> frames_;
  zelk::TaskHandle reading_;
};

}  // namespace zelk::core
