/*
 * Frames are a 4-byte little-endian length followed by the body. write_frame and read_frame handle
 * raw bytes, and the rendezvous pair wraps them with message encoding and decoding, mapping
 * FrameError onto NetError. read_frame tells a clean end before any length byte (nullopt) from a
 * stream that stops partway through a frame (an error).
 */
#include "zelk/net/frame.hpp"

#include <array>

namespace zelk::net {
namespace {

// Least significant byte first: a length of 5 becomes 05 00 00 00.
std::array<std::uint8_t, 4> length_prefix(std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// An end inside the length becomes unexpected EOF, a failed length read becomes Read, and any body
// failure becomes ReadExact carrying the stream's error.
NetError rendezvous_error(FrameError e) {
  switch (e.kind) {
    case FrameError::Kind::TruncatedLength: return NetError::unexpected_eof();
    case FrameError::Kind::LengthRead: return NetError::read(std::move(*e.stream));
    case FrameError::Kind::TooLarge: return NetError::frame_too_large(e.length);
    case FrameError::Kind::Body: break;
  }
  return NetError::read_exact(std::move(*e.stream));
}

}  // namespace

asio::awaitable<StreamResult<void>> write_frame(SendStream& out, Bytes body) {
  const auto prefix = length_prefix(body.size());
  if (auto r = co_await out.write_all(prefix); !r) co_return r;
  // An empty body is sent as the prefix alone, with no zero-length write.
  if (body.empty()) co_return StreamResult<void>{};
  co_return co_await out.write(std::move(body));
}

// The caller's buffer is moved in and resized, so its storage can be reused for the body.
asio::awaitable<std::expected<std::optional<Bytes>, FrameError>> read_frame(RecvStream& in, std::uint32_t max_len,
                                                                          Bytes buffer) {
  std::array<std::uint8_t, 4> prefix{};
  std::size_t have = 0;
  while (have < prefix.size()) {
    // Reads only the missing part of the prefix, so one-byte reads still build the full length.
    auto n = co_await in.read_some(std::span(prefix).subspan(have));
    if (!n) co_return std::unexpected(FrameError{FrameError::Kind::LengthRead, 0, std::move(n.error())});
    if (*n == 0) {
      if (have == 0) co_return std::nullopt;  // clean end between frames
      co_return std::unexpected(FrameError{FrameError::Kind::TruncatedLength, 0, std::nullopt});
    }
    have += *n;
  }
  const std::uint32_t len = static_cast<std::uint32_t>(prefix[0]) | (static_cast<std::uint32_t>(prefix[1]) << 8) |
                            (static_cast<std::uint32_t>(prefix[2]) << 16) |
                            (static_cast<std::uint32_t>(prefix[3]) << 24);
  // The limit is checked before reading the body, so an oversized frame's body bytes stay unread
  // in the stream, and a length equal to max_len is accepted.
  if (len > max_len) co_return std::unexpected(FrameError{FrameError::Kind::TooLarge, len, std::nullopt});
  Bytes body = std::move(buffer);
  body.resize(len);
  if (len > 0) {
    if (auto r = co_await in.read_exact(body); !r) {
      co_return std::unexpected(FrameError{FrameError::Kind::Body, len, std::move(r.error())});
    }
  }
  co_return std::optional<Bytes>(std::move(body));
}

asio::awaitable<std::expected<void, NetError>> write_rendezvous_frame(SendStream& out, const RendezvousMsg& msg) {
  auto r = co_await write_frame(out, encode_rendezvous_msg(msg));
  if (!r) co_return std::unexpected(NetError::write(std::move(r.error())));
  co_return std::expected<void, NetError>{};
}

asio::awaitable<std::expected<std::optional<RendezvousMsg>, NetError>> read_rendezvous_frame(RecvStream& in) {
  auto frame = co_await read_frame(in, MAX_FRAME_LEN);
  if (!frame) co_return std::unexpected(rendezvous_error(std::move(frame.error())));
  if (!*frame) co_return std::nullopt;
  auto msg = decode_rendezvous_msg(**frame);
  // A frame that arrives whole but does not decode is reported as Decode, apart from the stream
  // errors.
  if (!msg) co_return std::unexpected(NetError::decode(std::move(msg.error())));
  co_return std::optional<RendezvousMsg>(std::move(*msg));
}

}  // namespace zelk::net
