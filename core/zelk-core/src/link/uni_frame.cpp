/*
 * Sends and reads frames that each fill a whole unidirectional QUIC stream. Sending opens a new
 * stream, writes a wire frame ([u32 length LE][sealed frame]) in one write and finishes the
 * stream; the sealing overload builds that wire frame from a CipherState first. Reading takes the
 * length prefix, checks it against kMaxUniFrame, reads that many bytes and then insists the stream
 * holds nothing more, returning the sealed bytes unopened for the caller to open.
 */
#include "link/uni_frame.hpp"

#include <array>
#include <string>

#include <fmt/format.h>


namespace zelk::core {

asio::awaitable<std::expected<std::size_t, EngineError>> send_uni_frame(net::QuicConnection& connection,
                                                                        std::vector<std::uint8_t> wire) {
  // The limit applies to the sealed part only, without its 4-byte length prefix.
  const std::size_t sealed_len = wire.size() - 4;
  if (sealed_len > kMaxUniFrame) {
    co_return std::unexpected(EngineError::secure(fmt::format("uni frame too large: {} bytes", sealed_len)));
  }
  auto stream = co_await connection.open_uni();
  if (!stream) co_return std::unexpected(EngineError::net(zelk::Error(stream.error())));
  // The size is taken before `wire` is moved into the write; the count returned includes the
  // prefix.
  const std::size_t written = wire.size();
  if (auto w = co_await (*stream)->write(std::move(wire)); !w) {
    co_return std::unexpected(EngineError::secure(w.error().message()));
  }
  if (auto f = co_await (*stream)->finish(); !f) co_return std::unexpected(EngineError::secure("closed stream"));
  co_return written;
}

asio::awaitable<std::expected<std::size_t, EngineError>> send_uni_frame(net::QuicConnection& connection,
                                                                        CipherState& cipher, MessageType type,
                                                                        std::span<const std::uint8_t> payload) {
  // The counter is spent here, before any stream is opened, so it advances even when the send
  // fails.
  std::vector<std::uint8_t> wire = seal_wire_frame(cipher, type, payload);
  co_return co_await send_uni_frame(connection, std::move(wire));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, EngineError>> read_uni_frame(
    net::RecvStream& in, std::vector<std::uint8_t> storage) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto r = co_await in.read_exact(prefix); !r) co_return std::unexpected(EngineError::stream_closed());
  // Little-endian: prefix [10 00 00 00] gives 16.
  const std::uint32_t len = static_cast<std::uint32_t>(prefix[0]) | (static_cast<std::uint32_t>(prefix[1]) << 8) |
                            (static_cast<std::uint32_t>(prefix[2]) << 16) |
                            (static_cast<std::uint32_t>(prefix[3]) << 24);
  if (len > kMaxUniFrame) co_return std::unexpected(EngineError::secure("uni frame too large: " + std::to_string(len)));
  // Reuses the caller's storage so its capacity serves the next frame.
  std::vector<std::uint8_t> frame = std::move(storage);
  frame.resize(len);
  if (len > 0) {
    if (auto r = co_await in.read_exact(frame); !r) co_return std::unexpected(EngineError::stream_closed());
  }
  // One frame per stream: any byte after the frame is refused.
  std::array<std::uint8_t, 1> extra{};
  auto more = co_await in.read_some(extra);
  if (more && *more > 0) co_return std::unexpected(EngineError::secure("trailing bytes after uni frame"));
  // A failed look past the end leaves the frame as it is.
  co_return frame;
}

}  // namespace zelk::core
