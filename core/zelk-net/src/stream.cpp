/*
 * Fills the whole caller buffer from a receive stream by repeated partial reads; a zero-byte read
 * before it is full is reported as FinishedEarly.
 */
#include "zelk/net/stream.hpp"

namespace zelk::net {

asio::awaitable<StreamResult<void>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    auto n = co_await read_some(buf.subspan(filled));
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A zero-byte read means the peer finished the stream; looping on it would never end.
    if (*n == 0) {
      co_return std::unexpected(StreamError{StreamError::Kind::FinishedEarly, 0, "stream finished early"});
    }
    filled += *n;
  }
  co_return StreamResult<void>{};
}

}  // namespace zelk::net
