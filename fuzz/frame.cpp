// The frame readers: length-prefixed frames of the rendezvous stream, the
// handshake, the sealed control stream's framing and the video streams, over
// bytes that arrive in pieces of any size and end cleanly or with a reset.

#include <asio/io_context.hpp>

#include "fuzz_target.hpp"
#include "link/handshake_frame.hpp"
#include "link/uni_frame.hpp"
#include "zelk/net/frame.hpp"
#include "zelk/net/testing/memory_stream.hpp"
#include "zelk/base/testing/run.hpp"

namespace {

using namespace zelk;

// Reads frames until the stream ends or fails; what they claim never passes its end.
asio::awaitable<void> read_all(net::RecvStream& in, std::uint8_t reader, std::size_t stream_len) {
  std::size_t consumed = 0;
  for (;;) {
    switch (reader % 4) {
      case 0: {
        auto msg = co_await net::read_rendezvous_frame(in);
        if (!msg || !*msg) co_return;
        break;
      }
      case 1: {
        // Small limits as the relay admission and the server use them.
        const std::uint32_t limit = 1u << (reader / 4 % 24);
        auto frame = co_await net::read_frame(in, limit);
        if (!frame || !*frame) co_return;
        ZELK_FUZZ_CHECK((*frame)->size() <= limit);
        consumed += 4 + (*frame)->size();
        ZELK_FUZZ_CHECK(consumed <= stream_len);
        break;
      }
      case 2: {
        auto frame = co_await core::read_handshake_frame(in);
        if (!frame) co_return;
        ZELK_FUZZ_CHECK(frame->size() <= net::MAX_FRAME_LEN);
        break;
      }
      case 3: {
        // One frame per video stream: the reader looks past it once.
        auto frame = co_await core::read_uni_frame(in);
        if (frame) ZELK_FUZZ_CHECK(frame->size() + 4 == stream_len);
        co_return;
      }
    }
  }
}

}  // namespace

ZELK_FUZZ_TARGET(frame) {
  fuzz::Reader r(data);
  const std::uint8_t reader = r.u8();
  const std::uint8_t ending = r.u8();
  const auto stream = r.rest();

  asio::io_context io;
  net::testing::MemoryPipe pipe(io.get_executor(), 1 + ending % 64);
  pipe.state().data.assign(stream.begin(), stream.end());
  if (ending & 0x80) {
    pipe.state().error = net::StreamError{net::StreamError::Kind::Reset, 7, "stream reset by peer"};
  } else {
    pipe.state().fin = true;
  }
  auto in = pipe.reader();
  zelk::testing::run(io, read_all(*in, reader, stream.size()));
}
