/*
 * Wraps the net framing calls so every handshake failure becomes an EngineError: a failed write is
 * Secure, an ended read StreamClosed, an oversize length Secure, bad bytes Decode.
 */
#include "link/handshake_frame.hpp"

#include <string>

#include "zelk/net/frame.hpp"

namespace zelk::core {

asio::awaitable<std::expected<void, EngineError>> write_handshake_frame(net::SendStream& out, net::Bytes body) {
  auto written = co_await net::write_frame(out, std::move(body));
  if (!written) co_return std::unexpected(EngineError::secure(written.error().message()));
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<net::Bytes, EngineError>> read_handshake_frame(net::RecvStream& in) {
  auto frame = co_await net::read_frame(in, net::MAX_FRAME_LEN);
  if (!frame) {
    // Only an oversize length keeps its own text, with the announced length; every other read
    // failure collapses to StreamClosed.
    if (frame.error().kind == net::FrameError::Kind::TooLarge) {
      co_return std::unexpected(EngineError::secure("handshake frame too large: " + std::to_string(frame.error().length)));
    }
    co_return std::unexpected(EngineError::stream_closed());
  }
  if (!*frame) co_return std::unexpected(EngineError::stream_closed());  // ended before a frame began
  co_return std::move(**frame);
}

std::expected<net::ControlMsg, EngineError> decode_control_msg(std::span<const std::uint8_t> bytes) {
  auto msg = net::decode_control_msg(bytes);
  // The decode error goes in as the source, so callers can still reach the DecodeError.
  if (!msg) return std::unexpected(EngineError::decode(std::move(msg.error())));
  return std::move(*msg);
}

}  // namespace zelk::core
