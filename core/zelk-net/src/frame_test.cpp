/*
 * Drives the frame functions over a MemoryPipe on a local io_context, mostly with one-byte reads
 * so that every length and body must be reassembled. Failure cases feed bytes straight into the
 * pipe's state, then either reset the writer or set fin, which chooses where the stream stops.
 */
#include "zelk/net/frame.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zelk/wire/testing/bytes.hpp"
#include "zelk/net/testing/memory_stream.hpp"
#include "zelk/base/testing/run.hpp"

namespace zelk::net {
namespace {

using test::hex;

// One stream direction whose reader gets at most `max_chunk` bytes per read.
struct Pipe {
  // By default each read returns at most one byte.
  explicit Pipe(std::size_t max_chunk = 1) : pipe(io.get_executor(), max_chunk) {}
  // Appends directly to the state without waking the reader, so it is used only before any read
  // starts.
  void feed(const Bytes& bytes) { pipe.state().data.insert(pipe.state().data.end(), bytes.begin(), bytes.end()); }
  std::size_t unread() { return pipe.state().data.size(); }

  asio::io_context io;
  testing::MemoryPipe pipe;
  std::unique_ptr<testing::MemoryPipe::Reader> reader = pipe.reader();
  std::unique_ptr<testing::MemoryPipe::Writer> writer = pipe.writer();
};

TEST(Frame, RendezvousMessagesRoundTripThroughOneByteReads) {
  Pipe p;
  const RendezvousMsg keepalive{Keepalive{5}}, empty{}, request{ConnectRequest{"123 456 789", Bytes(32, 7), {{"10.0.0.2", 4000}}}};
  for (const auto* msg : {&keepalive, &empty, &request}) {
    auto w = zelk::testing::run(p.io, write_rendezvous_frame(*p.writer, *msg));
    ASSERT_TRUE(w.has_value()) << w.error().message();
  }
  // The body-less message is a bare zero length.
  const std::deque<std::uint8_t> expected_start{4, 0, 0, 0, 0x1a, 0x02, 0x08, 0x05, 0, 0, 0, 0};
  // A length prefix of 4 and the keepalive's four body bytes, then 00 00 00 00 for the empty
  // message.
  EXPECT_TRUE(std::equal(expected_start.begin(), expected_start.end(), p.pipe.state().data.begin()));
  // Finishing after all writes makes the read after the last message end cleanly instead of
  // waiting.
  auto f = zelk::testing::run(p.io, p.writer->finish());
  ASSERT_TRUE(f.has_value());

  for (const auto* want : {&keepalive, &empty, &request}) {
    auto got = zelk::testing::run(p.io, read_rendezvous_frame(*p.reader));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, *want);
  }
  auto end = zelk::testing::run(p.io, read_rendezvous_frame(*p.reader));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());  // clean end between frames
}

TEST(Frame, RendezvousReadFailuresByWhereTheStreamStops) {
  struct Case {
    const char* name;
    const char* bytes;
    bool reset;  // reset instead of finishing after the bytes
    NetError::Kind kind;
    const char* text;
  };
  // "05 00" stops after two of the four length bytes; "05 00 00 00 1a" stops after one of five
  // body bytes.
  const Case cases[] = {
      {"end inside the length", "05 00", false, NetError::Kind::UnexpectedEof, "unexpected end of stream"},
      {"end inside the body", "05 00 00 00 1a", false, NetError::Kind::ReadExact,
       "stream read-exact error: stream finished early"},
      {"reset before the length", "", true, NetError::Kind::Read, "stream read error: stream reset by peer"},
      {"reset inside the length", "05 00", true, NetError::Kind::Read, "stream read error: stream reset by peer"},
      {"reset inside the body", "05 00 00 00 1a", true, NetError::Kind::ReadExact,
       "stream read-exact error: stream reset by peer"},
      {"body that does not decode", "02 00 00 00 1a 05", false, NetError::Kind::Decode,
       "decode error: failed to decode protobuf message: RendezvousMsg.body: value runs past the end of the data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    p.feed(hex(c.bytes));
    // The reset comes after the fed bytes, which the reader drains first, so the reset surfaces at
    // the chosen point.
    if (c.reset) p.writer->reset(3);
    else p.pipe.state().fin = true;
    auto got = zelk::testing::run(p.io, read_rendezvous_frame(*p.reader));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message(), c.text);
  }
}

TEST(Frame, LengthLimitIsInclusiveAndAnOversizedFrameIsNotRead) {
  // Exactly MAX_FRAME_LEN: a challenge whose nonce fills the frame.
  const std::size_t nonce_len = MAX_FRAME_LEN - 10;  // 1 + 4 + 1 + 4 length and key bytes
  RegisterChallenge challenge{Bytes(nonce_len, 0xEE)};
  const RendezvousMsg big{challenge};
  ASSERT_EQ(encoded_len(big), MAX_FRAME_LEN);
  {
    Pipe p(SIZE_MAX);
    auto w = zelk::testing::run(p.io, write_rendezvous_frame(*p.writer, big));
    ASSERT_TRUE(w.has_value());
    auto got = zelk::testing::run(p.io, read_rendezvous_frame(*p.reader));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(std::get<RegisterChallenge>((*got)->body).nonce.size(), nonce_len);
  }
  {
    Pipe p;
    p.feed(hex("01 00 00 01 aa bb cc"));  // 16777217
    auto got = zelk::testing::run(p.io, read_rendezvous_frame(*p.reader));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, NetError::Kind::FrameTooLarge);
    EXPECT_EQ(got.error().number, 16777217u);
    // Only the 4 length bytes are consumed; the body bytes stay unread because the limit check
    // comes before the body read.
    EXPECT_EQ(p.unread(), 3u);
  }
}

TEST(Frame, GenericFramesHonourTheCallersLimit) {
  struct Case {
    const char* bytes;
    std::uint32_t limit;
    bool ok;
  };
  // The limit is inclusive: length 3 passes a limit of 3 and length 4 fails it, and a zero length
  // with a zero limit yields an empty body.
  const Case cases[] = {
      {"03 00 00 00 01 02 03", 3, true},
      {"04 00 00 00 01 02 03 04", 3, false},
      {"00 00 00 00", 0, true},
      {"ff ff ff ff", 64u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Pipe p;
    const Bytes in = hex(c.bytes);
    p.feed(in);
    auto got = zelk::testing::run(p.io, read_frame(*p.reader, c.limit));
    if (c.ok) {
      ASSERT_TRUE(got.has_value());
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, Bytes(in.begin() + 4, in.end()));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, FrameError::Kind::TooLarge);
      // Recomputes the little-endian length from the fed bytes to compare with the reported one.
      EXPECT_EQ(got.error().length, static_cast<std::uint64_t>(in[0] | in[1] << 8 | in[2] << 16) | std::uint64_t{in[3]} << 24);
    }
  }
}

TEST(Frame, WriteFailureIsReported) {
  Pipe p;
  // Stopping the reader makes the next write fail with Stopped, which write_rendezvous_frame wraps
  // as a Write error.
  p.reader->stop(9);
  const RendezvousMsg keepalive{Keepalive{1}};
  auto w = zelk::testing::run(p.io, write_rendezvous_frame(*p.writer, keepalive));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, NetError::Kind::Write);
  EXPECT_EQ(w.error().message(), "stream write error: stream stopped by peer");
}

}  // namespace
}  // namespace zelk::net
