#pragma once
// Plain handshake frames: the unsealed ControlMsg bytes that viewer and host
// exchange on the control stream before the first sealed frame (and the host's
// early refusals). The frames carry opaque bytes; decode_control_msg here turns
// a decode failure into the engine's Decode error.
//
// Threading: awaitables for coroutines on the stream's io_context; one writer
// and one reader per stream at a time. They have no deadline of their own.

#include <cstdint>
#include <expected>
#include <span>

#include <asio/awaitable.hpp>

#include "zelk/core/engine_error.hpp"
#include "zelk/wire/control_msg.hpp"
#include "zelk/net/stream.hpp"
#include "zelk/wire/wire.hpp"

namespace zelk::core {

// Writes the length and the body (taken over); a failed write is Secure with
// the transport's text.
asio::awaitable<std::expected<void, EngineError>> write_handshake_frame(net::SendStream& out, net::Bytes body);

// The next frame's body. Any end or failure of the stream is StreamClosed; a
// length above 16 MiB is Secure "handshake frame too large: N", refused before
// anything more is read.
asio::awaitable<std::expected<net::Bytes, EngineError>> read_handshake_frame(net::RecvStream& in);

// The control message in these bytes, or Decode carrying the decode error.
std::expected<net::ControlMsg, EngineError> decode_control_msg(std::span<const std::uint8_t> bytes);

}  // namespace zelk::core
