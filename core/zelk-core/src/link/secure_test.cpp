/*
 * Checks the sealed-frame layer against its header's promises: the byte layout and counter order
 * of sealed and wire frames, refusal of altered, cut or wrongly keyed frames, the replay window's
 * edges, counter use from several threads, and frames sent and received over an in-memory stream.
 * Each case builds fresh CipherStates, so counters start at 0 and a frame's counter equals the
 * number of frames its sender sealed before it. Stream cases run a sender coroutine and a receiver
 * on one io_context, or preload the pipe's state with raw bytes and an end or a reset.
 */
#include "link/secure.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zelk/net/testing/memory_stream.hpp"
#include "zelk/base/testing/run.hpp"

namespace zelk::core {
namespace {

using Buf = std::vector<std::uint8_t>;

// Every byte of the key is `fill`: two states made with the same fill share a key, a different
// fill stands for the other direction.
crypto::Key filled_key(std::uint8_t fill) {
  crypto::Key k;
  k.fill(fill);
  return k;
}

Buf bytes(std::string_view s) { return Buf(s.begin(), s.end()); }

// Reads bytes 0 to 7 as a little-endian u64 by shifting in from byte 7 down, so bytes [02 00 00 00
// 00 00 00 00] give 2; the frame must hold at least 8 bytes.
std::uint64_t counter_of(const Buf& frame) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | frame[static_cast<std::size_t>(i)];
  return v;
}

// Folds success into the string "opened" so one EXPECT_EQ covers both outcomes and shows the error
// text on mismatch.
std::string error_text(const std::expected<OpenedFrame, EngineError>& r) {
  return r ? std::string("opened") : r.error().message();
}

TEST(SealedFrame, LayoutCountersAndRoundTrip) {
  auto tx = new_cipher_state(filled_key(1));
  auto rx = new_cipher_state(filled_key(1));
  const Buf payload = bytes("hello");
  const Buf first = seal_frame(*tx, MessageType::Chat, payload);
  const Buf second = seal_frame(*tx, MessageType::Chat, payload);
  // 5 payload bytes, 1 type byte, 8 counter bytes and a 16-byte tag: 30.
  EXPECT_EQ(first.size(), payload.size() + 1 + 24);
  EXPECT_EQ(counter_of(first), 0u);
  EXPECT_EQ(counter_of(second), 1u);
  // The same plaintext under a different counter uses a different nonce, so ciphertext and tag
  // differ too.
  EXPECT_NE(Buf(first.begin() + 8, first.end()), Buf(second.begin() + 8, second.end()));
  EXPECT_EQ(tx->counter(), 2u);

  // The wire form is the same frame behind its length.
  const Buf wire = seal_wire_frame(*tx, MessageType::Control, payload);
  // The length prefix counts the sealed frame only: 30, little-endian.
  EXPECT_EQ(Buf(wire.begin(), wire.begin() + 4), (Buf{30, 0, 0, 0}));
  EXPECT_EQ(counter_of(Buf(wire.begin() + 4, wire.end())), 2u);

  // A payload sealed from its parts gives the very bytes of the whole one at
  // the same counter, parts empty or not.
  auto whole_tx = new_cipher_state(filled_key(1));
  // Two fresh states, so each pair of calls seals at the same counter (0, then 1) and the bytes
  // can be compared whole.
  auto parts_tx = new_cipher_state(filled_key(1));
  const Buf head = bytes("head"), body = bytes("a longer body of the payload"), tail = bytes("!");
  Buf joined = head;
  joined.insert(joined.end(), body.begin(), body.end());
  joined.insert(joined.end(), tail.begin(), tail.end());
  // The empty view in the middle must add nothing to the plaintext.
  const std::array<crypto::ByteView, 4> parts{head, body, crypto::ByteView{}, tail};
  EXPECT_EQ(seal_wire_frame_gather(*parts_tx, MessageType::Video, parts),
            seal_wire_frame(*whole_tx, MessageType::Video, joined));
  EXPECT_EQ(seal_wire_frame_gather(*parts_tx, MessageType::Video, {}),
            seal_wire_frame(*whole_tx, MessageType::Video, {}));

  auto opened = open_frame(*rx, first);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->type(), MessageType::Chat);
  EXPECT_EQ(Buf(opened->payload().begin(), opened->payload().end()), payload);
  EXPECT_EQ(std::move(*opened).take_payload(), payload);

  // Only the type byte: an empty payload. No plaintext at all: refused.
  auto type_only = open_frame(*rx, seal_frame(*tx, MessageType::Video, {}));
  ASSERT_TRUE(type_only.has_value());
  EXPECT_EQ(type_only->type(), MessageType::Video);
  EXPECT_TRUE(type_only->payload().empty());
  // An empty plaintext leaves only counter and tag: 8 + 16 bytes.
  const Buf empty = aead_seal(*tx, {});
  ASSERT_EQ(empty.size(), 24u);
  EXPECT_EQ(aead_open(*rx, empty), Buf{});
  // This frame takes a new counter, so the window does not refuse it; it opens, but holds no type
  // byte.
  EXPECT_EQ(error_text(open_frame(*rx, aead_seal(*tx, {}))), "secure channel error: empty sealed frame");
}

TEST(SealedFrame, RefusesTamperedTruncatedAndForeignFrames) {
  auto tx = new_cipher_state(filled_key(1));
  auto rx = new_cipher_state(filled_key(1));
  auto other_direction = new_cipher_state(filled_key(2));
  const Buf frame = seal_frame(*tx, MessageType::Control, bytes("input event"));
  const std::string aead = "secure channel error: AEAD operation failed";

  // Flipping one bit anywhere fails: in the counter it changes the nonce, elsewhere the ciphertext
  // or tag. Failures mark nothing, so counter 0 can be tried again each time.
  for (std::size_t i = 0; i < frame.size(); ++i) {
    Buf bad = frame;
    bad[i] ^= 0x01;
    EXPECT_EQ(error_text(open_frame(*rx, bad)), aead) << "byte " << i;
  }
  // All three lengths are below the 24-byte minimum of counter plus tag.
  for (std::size_t len : {0u, 8u, 23u}) {
    EXPECT_EQ(error_text(open_frame(*rx, Buf(frame.begin(), frame.begin() + static_cast<long>(len)))), aead) << len;
  }
  EXPECT_EQ(error_text(open_frame(*rx, Buf(frame.begin(), frame.end() - 1))), aead);
  EXPECT_EQ(error_text(open_frame(*other_direction, frame)), aead);
  // aead_open reports the bare crypto error, without the "secure channel error: " prefix that
  // open_frame's EngineError adds.
  EXPECT_EQ(aead_open(*rx, Buf(23)).error().message(), "AEAD operation failed");

  // None of the failures touched the receiving state.
  EXPECT_EQ(rx->counter(), 0u);
  EXPECT_EQ(error_text(open_frame(*rx, frame)), "opened");
}

TEST(SealedFrame, ReplayWindow) {
  auto tx = new_cipher_state(filled_key(1));
  std::vector<Buf> frames;
  // tx is fresh, so frames[i] carries counter i.
  for (int i = 0; i < 8400; ++i) frames.push_back(aead_seal(*tx, Buf{static_cast<std::uint8_t>(i)}));

  auto rx = new_cipher_state(filled_key(1));
  struct Step {
    std::uint64_t counter;
    bool opens;
    const char* why;
  };
  // With a window of 4096: after 4200 the oldest accepted is 4200 - 4096 = 104; after 8360 it is
  // 4264, so 4200 is then out of reach, and 0 already was after 4200.
  const Step steps[] = {
      {9, true, "first frame"},
      {5, true, "late but inside the window"},
      {5, false, "replayed"},
      {9, false, "replayed highest"},
      {4200, true, "jump ahead"},
      {4169, true, "reuses the ring slot of counters 5 and 9"},
      {4169, false, "replayed after the jump"},
      {104, true, "exactly the window behind the highest"},
      {103, false, "one more behind"},
      {0, false, "never opened but too old"},
      {8360, true, "jump past a whole ring"},
      {4264, true, "window edge after the second jump"},
      {4200, false, "opened once and now too old"},
      {8359, true, "just behind the highest"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(aead_open(*rx, frames[s.counter]).has_value(), s.opens) << s.counter << ": " << s.why;
  }
  // The highest counter opened is 8360; 8359 came later but was lower.
  EXPECT_EQ(rx->counter(), 8361u);

  auto small = new_cipher_state(filled_key(1));
  ASSERT_TRUE(aead_open(*small, frames[9]).has_value());
  ASSERT_TRUE(aead_open(*small, frames[5]).has_value());
  EXPECT_EQ(small->counter(), 10u);  // late frames never lower it
}

TEST(SealedFrame, SharedBetweenThreads) {
  auto tx = new_cipher_state(filled_key(3));
  constexpr int kPerThread = 500;
  std::vector<Buf> a, b;
  std::thread ta([&] { for (int i = 0; i < kPerThread; ++i) a.push_back(aead_seal(*tx, Buf{1})); });
  // Both threads seal through the same state at once.
  std::thread tb([&] { for (int i = 0; i < kPerThread; ++i) b.push_back(aead_seal(*tx, Buf{2})); });
  ta.join();
  tb.join();
  std::vector<Buf> all = a;
  all.insert(all.end(), b.begin(), b.end());
  std::vector<bool> used(2 * kPerThread);
  // 1000 frames each landing in a distinct slot below 1000 means every counter 0 to 999 went out
  // exactly once; the bound check comes first so used[c] stays in range.
  for (const auto& f : all) {
    const auto c = counter_of(f);
    ASSERT_LT(c, used.size());
    EXPECT_FALSE(used[c]) << "counter " << c << " sealed twice";
    used[c] = true;
  }

  // Two readers racing over the same frames: each frame opens exactly once.
  auto rx = new_cipher_state(filled_key(3));
  std::atomic<int> opened{0};
  auto reader = [&] {
    // All counters lie within one window of the highest (999 < 4096), so the only refusals can be
    // replays; a total of 1000 shows the mutex let each counter through once.
    for (const auto& f : all) opened += aead_open(*rx, f).has_value() ? 1 : 0;
  };
  std::thread r1(reader), r2(reader);
  r1.join();
  r2.join();
  EXPECT_EQ(opened.load(), 2 * kPerThread);
}

// --- over a stream ----------------------------------------------------------

using RecvResult = std::expected<std::optional<OpenedFrame>, EngineError>;

// Collects results up to and including the first error or end marker, so a clean stream of n
// frames yields n + 1 entries.
asio::awaitable<std::vector<RecvResult>> receive_all(net::RecvStream& in, CipherState& rx) {
  std::vector<RecvResult> out;
  for (;;) {
    auto r = co_await recv_sealed(in, rx);
    const bool more = r && r->has_value();
    out.push_back(std::move(r));
    if (!more) co_return out;
  }
}

// Types alternate Control, File, Control from the first payload; a failed send stops without
// finishing the stream, and finish is what lets the reader see a clean end.
asio::awaitable<void> send_messages(net::SendStream& out, CipherState& tx, std::vector<Buf> payloads) {
  MessageType type = MessageType::Control;
  for (const auto& p : payloads) {
    auto r = co_await send_sealed(out, tx, type, p);
    if (!r) co_return;
    type = type == MessageType::Control ? MessageType::File : MessageType::Control;
  }
  co_await out.finish();
}

TEST(SealedStream, FramesCrossInPiecesAndEndCleanly) {
  asio::io_context io;
  net::testing::MemoryPipe pipe(io.get_executor(), 3);  // at most 3 bytes per read
  auto r = pipe.reader();
  auto w = pipe.writer();
  auto tx = new_cipher_state(filled_key(4));
  auto rx = new_cipher_state(filled_key(4));
  const std::vector<Buf> payloads = {bytes("ping"), {}, Buf(100'000, 0x5a)};
  // Detached on the same io_context that run drives below, so sender and receiver interleave on
  // one thread.
  asio::co_spawn(io, send_messages(*w, *tx, payloads), asio::detached);

  auto got = zelk::testing::run(io, receive_all(*r, *rx));
  ASSERT_EQ(got.size(), payloads.size() + 1);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    ASSERT_TRUE(got[i] && got[i]->has_value()) << i;
    const auto& frame = **got[i];
    EXPECT_EQ(frame.type(), i % 2 == 0 ? MessageType::Control : MessageType::File);
    EXPECT_EQ(Buf(frame.payload().begin(), frame.payload().end()), payloads[i]);
  }
  ASSERT_TRUE(got.back().has_value());
  EXPECT_FALSE(got.back()->has_value());  // the end marker
}

TEST(SealedStream, ReadFailures) {
  auto tx = new_cipher_state(filled_key(5));
  const Buf good = seal_wire_frame(*tx, MessageType::Control, bytes("x"));
  struct Case {
    const char* name;
    Buf bytes;
    bool reset;  // the peer resets after the bytes instead of finishing
    std::string error;
  };
  const Case cases[] = {
      {"end inside the length", {7, 0}, false, "session stream closed"},
      {"end inside the body", Buf(good.begin(), good.end() - 1), false, "session stream closed"},
      {"reset inside the body", Buf(good.begin(), good.begin() + 10), true, "session stream closed"},
      {"reset before the length", {}, true, "secure channel error: stream reset by peer"},
      {"length above the limit", {0x01, 0x00, 0x00, 0x01}, false, "secure channel error: frame too large: 16777217"},
      {"length zero", {0, 0, 0, 0}, false, "secure channel error: AEAD operation failed"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    net::testing::MemoryPipe pipe(io.get_executor());
    auto r = pipe.reader();
    auto w = pipe.writer();
    auto& st = pipe.state();
    // The bytes go straight into the pipe's state, followed either by the end of stream or by a
    // reset.
    st.data.assign(c.bytes.begin(), c.bytes.end());
    if (c.reset) {
      w->reset(9);
    } else {
      st.fin = true;
    }
    auto rx = new_cipher_state(filled_key(5));
    auto got = zelk::testing::run(io, recv_sealed(*r, *rx));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

TEST(SealedStream, WriteFailureStillSpendsTheCounter) {
  asio::io_context io;
  net::testing::MemoryPipe pipe(io.get_executor());
  auto r = pipe.reader();
  auto w = pipe.writer();
  // The reader stops before anything is sent, so the write is refused.
  r->stop(3);
  auto tx = new_cipher_state(filled_key(6));
  const Buf payload = bytes("chat");
  auto sent = zelk::testing::run(io, send_sealed(*w, *tx, MessageType::Chat, payload));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "secure channel error: stream stopped by peer");
  // Sealing took counter 0 before the write, so the next counter is 1 even though nothing arrived.
  EXPECT_EQ(tx->counter(), 1u);
}

}  // namespace
}  // namespace zelk::core
