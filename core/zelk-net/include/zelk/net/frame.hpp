#pragma once
// Length-prefixed frames: a 4-byte little-endian length, then exactly that many
// bytes. The rendezvous stream carries one RendezvousMsg per frame; the
// handshake, sealed and video frames reuse write_frame/read_frame with their
// own limits and map FrameError to their own errors.
//
// A frame is written with two writes (prefix, body), so callers serialise the
// writers of one stream; each receive stream has one reader. After a failure
// in the middle of a frame the stream's position is undefined: abandon it.
//
// Threading: awaitables for coroutines on the stream's io_context. Arguments
// passed by reference must outlive the co_await (bind messages to named
// variables rather than passing temporaries).

#include <cstdint>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "zelk/net/net_error.hpp"
#include "zelk/wire/rendezvous_msg.hpp"
#include "zelk/net/stream.hpp"
#include "zelk/wire/wire.hpp"

namespace zelk::net {

// Largest body a reader of control-stream and rendezvous frames accepts.
inline constexpr std::uint32_t MAX_FRAME_LEN = 16 * 1024 * 1024;

// How reading one frame failed, before the caller names it in its own error.
struct FrameError {
  enum class Kind {
    TruncatedLength,  // the stream ended after 1 to 3 length bytes
    LengthRead,       // reading the length failed (stream carries the transport's error)
    TooLarge,         // the announced length (length) is above the caller's limit
    Body,             // the body could not be read in full (stream carries the error)
  };
  Kind kind;
  std::uint64_t length = 0;
  std::optional<StreamError> stream;
};

// Writes the length prefix and the body (two writes); the body is taken over.
asio::awaitable<StreamResult<void>> write_frame(SendStream& out, Bytes body);

// Reads one frame of at most max_len bytes: its body, or std::nullopt when the
// stream ended cleanly before the first length byte. A length above max_len
// fails without reading further; the body buffer is allocated once at the
// announced length.
// `buffer` (optional) is storage to reuse for the body: it is resized to the
// frame's length, its old contents overwritten.
asio::awaitable<std::expected<std::optional<Bytes>, FrameError>> read_frame(RecvStream& in, std::uint32_t max_len,
                                                                          Bytes buffer = {});

// Encodes and writes one rendezvous frame; a failed write is NetError Write.
asio::awaitable<std::expected<void, NetError>> write_rendezvous_frame(SendStream& out, const RendezvousMsg& msg);

// The next message, std::nullopt when the server ended the stream between
// frames, or UnexpectedEof, Read, FrameTooLarge, ReadExact or Decode.
asio::awaitable<std::expected<std::optional<RendezvousMsg>, NetError>> read_rendezvous_frame(RecvStream& in);

}  // namespace zelk::net
