#pragma once
// Sealed frames: every message between viewer and host after the handshake,
// encrypted and authenticated with ChaCha20-Poly1305 under its direction's key.
//
//   sealed frame: [counter u64 LE][ciphertext of [type byte][message]][16-byte tag]
//   nonce:        [4 zero bytes][counter u64 LE]; no associated data
//   on a stream:  [sealed length u32 LE][sealed frame]
//
// A CipherState is one direction of one session. The sending state hands out
// counters 0, 1, 2 ... whichever stream carries the frame; the receiving state
// opens frames in any order (they travel on several streams) but at most once
// each, and refuses frames more than kReplayWindow counters behind the highest
// it has opened.
//
// Threading: a CipherState is shared (std::shared_ptr) by the tasks of its
// session and may be used from any thread. Sealing takes its counter with one
// atomic add; opening holds the state's mutex only to check and record the
// counter, never during the cipher work and never across a suspension. send_sealed and recv_sealed are awaitables for
// coroutines on the stream's io_context; writers sharing one send stream
// serialise whole send_sealed calls themselves.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelk/core/engine_error.hpp"
#include "zelk/crypto/session.hpp"
#include "zelk/net/frame.hpp"
#include "zelk/net/stream.hpp"

namespace zelk::core {

// What a sealed frame carries; readers ignore values they do not expect.
enum class MessageType : std::uint8_t { Control = 1, Chat = 2, File = 3, Video = 4 };

inline constexpr std::size_t kSealOverhead = 8 + crypto::kAeadTagLen;  // counter + tag
// The largest payload a sealed frame on a stream carries: the reader refuses
// frames longer than net::MAX_FRAME_LEN (and ends the session).
inline constexpr std::size_t kMaxStreamPayload = net::MAX_FRAME_LEN - kSealOverhead - 1;
inline constexpr std::uint64_t kReplayWindow = 4096;

class CipherState {
 public:
  explicit CipherState(const crypto::Key& key);
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  // `frame` is [8 bytes][plaintext][16 bytes]: takes the next counter, writes
  // it in front, encrypts the plaintext in place and writes the tag behind.
  // Returns the counter used.
  std::uint64_t seal_in_place(std::span<std::uint8_t> frame);

  // The same with the plaintext taken from `pieces` (one after another) and
  // encrypted straight into frame[8 .. size - 16], which they must fill.
  std::uint64_t seal_gather(std::span<std::uint8_t> frame, std::span<const crypto::ByteView> pieces);

  // A frame this state sealed that waited while later counters went out:
  // seals its plaintext again under the next counter. Returns it.
  std::uint64_t reseal_in_place(std::span<std::uint8_t> frame);

  // Opens a sealed frame in place: on success the plaintext sits at
  // frame[8 .. size - 16]. False when the frame is shorter than 24 bytes, its
  // tag does not match, or its counter was opened before or lies more than
  // kReplayWindow behind the highest opened; the state is then unchanged and
  // the frame's bytes are unspecified.
  [[nodiscard]] bool open_in_place(std::span<std::uint8_t> frame);

  // Sending: the next counter. Receiving: the highest counter opened plus
  // one (0 before the first).
  std::uint64_t counter() const;

 private:
  // Which of the counters in [highest - kReplayWindow, highest] were opened:
  // a ring of 64-bit words, one bit per counter, word-aligned blocks reused as
  // the highest counter moves on.
  class ReplayWindow {
   public:
    bool fresh(std::uint64_t c) const;
    void mark(std::uint64_t c);
    std::uint64_t next() const { return any_ ? highest_ + 1 : 0; }

   private:
    static constexpr std::size_t kWords = kReplayWindow / 64 + 1;
    std::array<std::uint64_t, kWords> bits_{};
    std::uint64_t highest_ = 0;
    bool any_ = false;
  };

  std::uint64_t take_send_counter();

  const crypto::AeadKey key_;  // never changes; its contexts are reused from frame to frame
  std::atomic<std::uint64_t> next_send_{0};
  mutable std::mutex mu_;  // guards opened_
  ReplayWindow opened_;
};

std::shared_ptr<CipherState> new_cipher_state(const crypto::Key& key);

// The sealed frame of any plaintext (possibly empty), and its opening.
std::vector<std::uint8_t> aead_seal(CipherState& state, std::span<const std::uint8_t> plaintext);
std::expected<std::vector<std::uint8_t>, crypto::CryptoError> aead_open(CipherState& state,
                                                                       std::span<const std::uint8_t> sealed);

// An opened frame: its type and a view of its payload inside the received
// buffer (no copy).
class OpenedFrame {
 public:
  OpenedFrame(MessageType type, std::vector<std::uint8_t> buffer, std::size_t offset, std::size_t size)
      : type_(type), buffer_(std::move(buffer)), offset_(offset), size_(size) {}

  MessageType type() const { return type_; }
  std::span<const std::uint8_t> payload() const { return std::span(buffer_).subspan(offset_, size_); }
  // The payload as its own vector, reusing the buffer.
  std::vector<std::uint8_t> take_payload() &&;
  // The whole received buffer, for its memory once the payload is done with.
  std::vector<std::uint8_t> release_buffer() && { return std::move(buffer_); }

 private:
  MessageType type_;
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_;
  std::size_t size_;
};

// The sealed frame of [type][payload], allocated once at its final size,
// the payload copied in and encrypted in place in one pass of the cipher.
std::vector<std::uint8_t> seal_frame(CipherState& state, MessageType type, std::span<const std::uint8_t> payload);

// The same, with its u32 little-endian length in front: ready for one write.
std::vector<std::uint8_t> seal_wire_frame(CipherState& state, MessageType type,
                                          std::span<const std::uint8_t> payload);

// The wire frame of a payload given in parts (one after another), encrypted
// from the parts straight into the frame: a large payload is never gathered.
std::vector<std::uint8_t> seal_wire_frame_gather(CipherState& state, MessageType type,
                                                 std::span<const crypto::ByteView> parts);

// A frame to be sealed where it lies: [u32 length][counter][type][payload]
// [tag], with the payload (payload_len bytes from kWirePayloadOffset) still to
// be filled in by the caller, for data that is read straight into its place.
inline constexpr std::size_t kWirePayloadOffset = 4 + 8 + 1;
std::vector<std::uint8_t> wire_frame_buffer(MessageType type, std::size_t payload_len);

// Fills in the length and counter of a wire_frame_buffer and seals it in
// place; returns the counter it took.
std::uint64_t seal_wire_frame_in_place(CipherState& state, std::span<std::uint8_t> frame);
// The same for a wire frame sealed before: takes the next counter.
std::uint64_t reseal_wire_frame_in_place(CipherState& state, std::span<std::uint8_t> frame);

// Opens a sealed frame in its own buffer. Secure "AEAD operation failed" when
// it does not open, Secure "empty sealed frame" when it holds no type byte.
std::expected<OpenedFrame, EngineError> open_frame(CipherState& state, std::vector<std::uint8_t> sealed);

// Seals [type][payload] and writes it with its length in one write. The
// counter advances even when the write fails (Secure with the write error).
asio::awaitable<std::expected<void, EngineError>> send_sealed(net::SendStream& out, CipherState& state,
                                                              MessageType type,
                                                              std::span<const std::uint8_t> payload);

// The next sealed frame of a control stream, std::nullopt when the stream
// ended cleanly between frames, or: StreamClosed (the stream ended inside a
// frame), Secure with the transport's text (reading the length failed), Secure
// "frame too large: N" (N above 16 MiB) or the errors of open_frame.
asio::awaitable<std::expected<std::optional<OpenedFrame>, EngineError>> recv_sealed(net::RecvStream& in,
                                                                                    CipherState& state);

// The next sealed frame's bytes as they came, not opened yet, in `buffer`
// (storage to reuse, resized to fit); std::nullopt when the stream ended
// cleanly between frames; the read errors of recv_sealed.
asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, EngineError>> read_sealed(
    net::RecvStream& in, std::vector<std::uint8_t> buffer = {});

// Frames of this size and more (file chunks) are opened off the connection's
// strand (sealed_frame_reader.hpp), which goes on with the transport meanwhile.
inline constexpr std::size_t kOpenOffStrand = 64 * 1024;

}  // namespace zelk::core
