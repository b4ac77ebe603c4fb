/*
 * Seals and opens the frames of a session's encrypted streams. A sealed frame is an 8-byte
 * little-endian counter, the ciphertext and the AEAD tag. Wire frames put a 4-byte little-endian
 * length of that sealed part in front, and typed frames put a type byte before the payload.
 * CipherState hands out send counters atomically and keeps a replay window of opened counters
 * under its mutex. The stream helpers join read_frame or a write to open_frame or seal_wire_frame.
 */
#include "link/secure.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "zelk/net/frame.hpp"

namespace zelk::core {
namespace {

// The counter leads each sealed frame and is the value the key encrypts and decrypts under.
constexpr std::size_t kCounterLen = 8;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Writes the low `bytes` bytes of v, least significant first: v = 0x0102 with bytes = 4 gives 02
// 01 00 00.
void put_le(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64_le(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

EngineError aead_failed() { return EngineError::secure(crypto::CryptoError::aead().message()); }

// One buffer [prefix][counter][type][payload][tag]: the only allocation of a
// seal. A payload in one piece is copied in behind the type byte and sealed
// in place: libcrypto runs one contiguous text faster than the copy costs. A
// payload in parts is encrypted from the parts straight into the buffer, so
// that a large part is never copied.
std::vector<std::uint8_t> seal_into_new_buffer(CipherState& state, std::size_t prefix, MessageType type,
                                               std::span<const crypto::ByteView> parts) {
  std::size_t payload_len = 0;
  for (const crypto::ByteView part : parts) payload_len += part.size();
  // kSealOverhead plus the type byte and the payload: with prefix 4, a 10-byte payload needs a
  // buffer of 4 + kSealOverhead + 11 bytes.
  const std::size_t sealed_len = kSealOverhead + 1 + payload_len;
  // Only wire frames carry the 4-byte length, so only they are bounded by it.
  if (prefix == 4 && sealed_len > std::numeric_limits<std::uint32_t>::max()) {
    fatal("sealed frame does not fit its length prefix");
  }
  std::vector<std::uint8_t> buf;
  if (parts.size() <= 1) {
    buf.reserve(prefix + sealed_len);
    // Counter space and type byte only; the tag space is added after the payload by the resize
    // below.
    buf.resize(prefix + kCounterLen + 1);  // the payload is copied in, not zero-filled first
    buf[prefix + kCounterLen] = static_cast<std::uint8_t>(type);
    if (!parts.empty()) buf.insert(buf.end(), parts[0].begin(), parts[0].end());
    buf.resize(prefix + sealed_len);
    state.seal_in_place(std::span(buf).subspan(prefix));
  } else {
    buf.resize(prefix + sealed_len);
    const std::array<std::uint8_t, 1> type_byte{static_cast<std::uint8_t>(type)};
    std::vector<crypto::ByteView> pieces;
    pieces.reserve(parts.size() + 1);
    pieces.push_back(type_byte);
    pieces.insert(pieces.end(), parts.begin(), parts.end());
    state.seal_gather(std::span(buf).subspan(prefix), pieces);
  }
  if (prefix == 4) put_le(buf.data(), sealed_len, 4);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Replay window

bool CipherState::ReplayWindow::fresh(std::uint64_t c) const {
  // Anything above the highest counter seen, or any counter before the first, is new.
  if (!any_ || c > highest_) return true;
  // Counters too far below the highest are refused as if already seen.
  if (highest_ - c > kReplayWindow) return false;
  // Each ring word covers 64 consecutive counters: counter 130 is bit 2 of the word for block 2.
  return ((bits_[(c / 64) % kWords] >> (c % 64)) & 1) == 0;
}

void CipherState::ReplayWindow::mark(std::uint64_t c) {
  if (!any_ || c > highest_) {
    // The ring slots of the blocks between the old and the new highest held
    // counters that have now left the window: clear them for reuse.
    if (any_) {
      const std::uint64_t first = highest_ / 64 + 1;
      // Moving highest from 130 to 300 clears the words for blocks 3 and 4; the kWords bound stops
      // the loop once a long jump has cleared the whole ring.
      for (std::uint64_t b = first; b <= c / 64 && b - first < kWords; ++b) bits_[b % kWords] = 0;
    }
    highest_ = c;
    any_ = true;
  }
  bits_[(c / 64) % kWords] |= std::uint64_t{1} << (c % 64);
}

// ---------------------------------------------------------------------------
// CipherState

CipherState::CipherState(const crypto::Key& key) : key_(key) {}

std::uint64_t CipherState::take_send_counter() {
  const std::uint64_t n = next_send_.fetch_add(1, std::memory_order_relaxed);
  // Wrapping around would reuse a nonce under this key.
  if (n == std::numeric_limits<std::uint64_t>::max()) fatal("sealing counter exhausted");
  return n;
}

// The frame is laid out as [counter][text][tag]: the text between them is encrypted in place under
// counter n, and the tag is written into the last kAeadTagLen bytes.
std::uint64_t CipherState::seal_in_place(std::span<std::uint8_t> frame) {
  if (frame.size() < kSealOverhead) fatal("sealed frame buffer too small");
  const std::uint64_t n = take_send_counter();
  // The key never changes and n is ours alone, so the cipher work needs no lock.
  put_le(frame.data(), n, kCounterLen);
  const auto text = frame.subspan(kCounterLen, frame.size() - kSealOverhead);
  key_.encrypt_in_place(n, text, frame.last<crypto::kAeadTagLen>());
  return n;
}

// Like seal_in_place, but the plaintext is read from the pieces and the ciphertext is written into
// the text span, so no piece is copied first.
std::uint64_t CipherState::seal_gather(std::span<std::uint8_t> frame, std::span<const crypto::ByteView> pieces) {
  if (frame.size() < kSealOverhead) fatal("sealed frame buffer too small");
  const std::uint64_t n = take_send_counter();
  put_le(frame.data(), n, kCounterLen);
  const auto text = frame.subspan(kCounterLen, frame.size() - kSealOverhead);
  key_.encrypt_gather(n, pieces, text, frame.last<crypto::kAeadTagLen>());
  return n;
}

// Decrypts the frame under the counter it carries and seals it again under a fresh counter; a
// frame that fails to decrypt aborts the process. The replay window is not touched.
std::uint64_t CipherState::reseal_in_place(std::span<std::uint8_t> frame) {
  if (frame.size() < kSealOverhead) fatal("sealed frame buffer too small");
  const auto text = frame.subspan(kCounterLen, frame.size() - kSealOverhead);
  const auto tag = std::span<const std::uint8_t>(frame).last<crypto::kAeadTagLen>();
  if (!key_.decrypt_in_place(get_u64_le(frame.data()), text, tag)) fatal("resealing a frame not sealed here");
  return seal_in_place(frame);
}

bool CipherState::open_in_place(std::span<std::uint8_t> frame) {
  // Too short to hold counter and tag: refused before any state is read.
  if (frame.size() < kSealOverhead) return false;
  const std::uint64_t c = get_u64_le(frame.data());
  {
    std::lock_guard lock(mu_);
    // A replayed counter is refused before any decryption work, and the lock is not held across
    // the decryption.
    if (!opened_.fresh(c)) return false;
  }
  const auto text = frame.subspan(kCounterLen, frame.size() - kSealOverhead);
  const auto tag = std::span<const std::uint8_t>(frame).last<crypto::kAeadTagLen>();
  if (!key_.decrypt_in_place(c, text, tag)) return false;
  // Checked again: another task may have opened the same counter meanwhile.
  std::lock_guard lock(mu_);
  if (!opened_.fresh(c)) return false;
  opened_.mark(c);
  return true;
}

std::uint64_t CipherState::counter() const {
  std::lock_guard lock(mu_);
  // The larger of the next send counter and the replay window's next(), read under the window's
  // lock.
  return std::max(next_send_.load(std::memory_order_relaxed), opened_.next());
}

std::shared_ptr<CipherState> new_cipher_state(const crypto::Key& key) { return std::make_shared<CipherState>(key); }

// ---------------------------------------------------------------------------
// Frames

std::vector<std::uint8_t> aead_seal(CipherState& state, std::span<const std::uint8_t> plaintext) {
  // Zero-filled, with the plaintext copied in after the counter space; there is no type byte,
  // unlike the typed seals.
  std::vector<std::uint8_t> frame(kSealOverhead + plaintext.size());
  if (!plaintext.empty()) std::memcpy(frame.data() + kCounterLen, plaintext.data(), plaintext.size());
  state.seal_in_place(frame);
  return frame;
}

std::expected<std::vector<std::uint8_t>, crypto::CryptoError> aead_open(CipherState& state,
                                                                       std::span<const std::uint8_t> sealed) {
  std::vector<std::uint8_t> frame(sealed.begin(), sealed.end());
  if (!state.open_in_place(frame)) return std::unexpected(crypto::CryptoError::aead());
  frame.resize(frame.size() - crypto::kAeadTagLen);
  frame.erase(frame.begin(), frame.begin() + kCounterLen);
  return frame;
}

std::vector<std::uint8_t> OpenedFrame::take_payload() && {
  // Cuts what follows the payload, then what precedes it, so the payload is returned in the same
  // storage without a new buffer.
  buffer_.resize(offset_ + size_);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
  return std::move(buffer_);
}

std::vector<std::uint8_t> seal_frame(CipherState& state, MessageType type, std::span<const std::uint8_t> payload) {
  const std::array<crypto::ByteView, 1> parts{payload};
  // Prefix 0: [counter][type][payload][tag] with no length in front.
  return seal_into_new_buffer(state, 0, type, parts);
}

std::vector<std::uint8_t> seal_wire_frame(CipherState& state, MessageType type,
                                          std::span<const std::uint8_t> payload) {
  const std::array<crypto::ByteView, 1> parts{payload};
  return seal_into_new_buffer(state, 4, type, parts);
}

std::vector<std::uint8_t> seal_wire_frame_gather(CipherState& state, MessageType type,
                                                 std::span<const crypto::ByteView> parts) {
  return seal_into_new_buffer(state, 4, type, parts);
}

std::vector<std::uint8_t> wire_frame_buffer(MessageType type, std::size_t payload_len) {
  // Zero-filled and laid out as a finished wire frame, with the type byte just before
  // kWirePayloadOffset. The caller writes the payload from kWirePayloadOffset on, then seals it
  // with seal_wire_frame_in_place.
  std::vector<std::uint8_t> buf(kWirePayloadOffset + payload_len + crypto::kAeadTagLen);
  buf[kWirePayloadOffset - 1] = static_cast<std::uint8_t>(type);
  return buf;
}

std::uint64_t seal_wire_frame_in_place(CipherState& state, std::span<std::uint8_t> frame) {
  if (frame.size() < kWirePayloadOffset + crypto::kAeadTagLen) fatal("wire frame buffer too small");
  // The length counts everything after the 4-byte prefix: counter, type, payload and tag.
  const std::size_t sealed_len = frame.size() - 4;
  if (sealed_len > std::numeric_limits<std::uint32_t>::max()) fatal("sealed frame does not fit its length prefix");
  put_le(frame.data(), sealed_len, 4);
  return state.seal_in_place(frame.subspan(4));
}

std::uint64_t reseal_wire_frame_in_place(CipherState& state, std::span<std::uint8_t> frame) {
  if (frame.size() < kWirePayloadOffset + crypto::kAeadTagLen) fatal("wire frame buffer too small");
  // The sealed length does not change, so the prefix is left as it was.
  return state.reseal_in_place(frame.subspan(4));
}

std::expected<OpenedFrame, EngineError> open_frame(CipherState& state, std::vector<std::uint8_t> sealed) {
  if (!state.open_in_place(sealed)) return std::unexpected(aead_failed());
  if (sealed.size() == kSealOverhead) return std::unexpected(EngineError::secure("empty sealed frame"));
  const auto type = static_cast<MessageType>(sealed[kCounterLen]);
  const std::size_t payload_len = sealed.size() - kSealOverhead - 1;
  // The opened frame keeps the whole buffer; its payload starts after the counter and the type
  // byte.
  return OpenedFrame(type, std::move(sealed), kCounterLen + 1, payload_len);
}

// ---------------------------------------------------------------------------
// Streams

asio::awaitable<std::expected<void, EngineError>> send_sealed(net::SendStream& out, CipherState& state,
                                                              MessageType type,
                                                              std::span<const std::uint8_t> payload) {
  auto frame = seal_wire_frame(state, type, payload);
  auto written = co_await out.write(std::move(frame));
  if (!written) co_return std::unexpected(EngineError::secure(written.error().message()));
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, EngineError>> read_sealed(
    net::RecvStream& in, std::vector<std::uint8_t> buffer) {
  using Kind = net::FrameError::Kind;
  auto body = co_await net::read_frame(in, net::MAX_FRAME_LEN, std::move(buffer));
  if (!body) {
    const auto& e = body.error();
    switch (e.kind) {
      case Kind::LengthRead:
        // A failure reading the length carries the stream's own message, or an empty one.
        co_return std::unexpected(EngineError::secure(e.stream ? e.stream->message() : std::string()));
      case Kind::TooLarge:
        co_return std::unexpected(EngineError::secure("frame too large: " + std::to_string(e.length)));
      case Kind::TruncatedLength:
      case Kind::Body:
        break;
    }
    // TruncatedLength and Body errors are reported as a closed stream rather than as a
    // secure-channel error.
    co_return std::unexpected(EngineError::stream_closed());
  }
  co_return std::move(*body);
}

asio::awaitable<std::expected<std::optional<OpenedFrame>, EngineError>> recv_sealed(net::RecvStream& in,
                                                                                    CipherState& state) {
  auto body = co_await read_sealed(in);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (!*body) co_return std::optional<OpenedFrame>{};
  auto opened = open_frame(state, std::move(**body));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::optional<OpenedFrame>(std::move(*opened));
}

}  // namespace zelk::core
