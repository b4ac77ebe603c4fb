#pragma once
// Per-frame unidirectional streams: the host sends each video frame on a
// stream of its own, [u32 LE sealed length][sealed frame], and finishes it; the
// viewer reads exactly one frame from each stream it accepts. Both ends of
// that convention live here.
//
// THREADING: awaitables on the connection's strand.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelk/core/engine_error.hpp"
#include "link/secure.hpp"
#include "zelk/net/quic_connection.hpp"
#include "zelk/net/stream.hpp"

namespace zelk::core {

// The largest sealed frame one video stream carries (64 MiB).
inline constexpr std::size_t kMaxUniFrame = 67'108'864;

// Writes an already sealed wire frame ([u32 length][sealed frame]) on a new
// unidirectional stream and finishes it; the bytes written. Errors: Secure
// "uni frame too large: N bytes" (nothing opened), Net with the connection's
// error when no stream opens, Secure with the transport's text when a write
// fails, Secure "closed stream" when finishing fails.
asio::awaitable<std::expected<std::size_t, EngineError>> send_uni_frame(net::QuicConnection& connection,
                                                                        std::vector<std::uint8_t> wire);

// Seals [type][payload] under `cipher` and sends it as above.
asio::awaitable<std::expected<std::size_t, EngineError>> send_uni_frame(net::QuicConnection& connection,
                                                                        CipherState& cipher, MessageType type,
                                                                        std::span<const std::uint8_t> payload);

// The sealed frame of one stream: StreamClosed when the stream ends or fails
// before the frame is whole; Secure "uni frame too large: N" (refused before
// the body is read) or "trailing bytes after uni frame".
// `storage` lends its memory to the frame (its bytes are not read): a reader
// going from stream to stream hands back the previous frame's buffer, so that
// a large frame does not start on fresh pages.
asio::awaitable<std::expected<std::vector<std::uint8_t>, EngineError>> read_uni_frame(
    net::RecvStream& in, std::vector<std::uint8_t> storage = {});

}  // namespace zelk::core
