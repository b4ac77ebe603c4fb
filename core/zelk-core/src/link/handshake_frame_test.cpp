/*
 * Exercises the handshake frame helpers over an in-memory pipe: round trips in one-byte reads,
 * each way the stream can end, the inclusive 16 MiB limit, and failures that keep the transport's
 * or decoder's text.
 */
#include "link/handshake_frame.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zelk/net/frame.hpp"
#include "zelk/net/testing/memory_stream.hpp"
#include "zelk/base/testing/run.hpp"

namespace zelk::core {
namespace {

using zelk::testing::run;

// One MemoryPipe with its own io_context; max_chunk caps the bytes a single read hands back, so
// the default of 1 drives the framing code one byte at a time.
struct Pipe {
  explicit Pipe(std::size_t max_chunk = 1) : pipe(io.get_executor(), max_chunk) {}
  // Appends raw bytes straight into the pipe's buffer, past the writer, so a test can plant
  // partial or malformed frames.
  void feed(std::initializer_list<std::uint8_t> bytes) {
    pipe.state().data.insert(pipe.state().data.end(), bytes.begin(), bytes.end());
  }

  asio::io_context io;
  net::testing::MemoryPipe pipe;
  std::unique_ptr<net::testing::MemoryPipe::Reader> reader = pipe.reader();
  std::unique_ptr<net::testing::MemoryPipe::Writer> writer = pipe.writer();
};

TEST(HandshakeFrame, ControlMessagesRoundTripInOneByteReads) {
  Pipe p;
  net::ControlMsg start;
  start.body = net::AuthStart{net::Bytes(33, 1), 1, "laptop", net::Bytes(32, 2), net::Bytes(64, 3), true};
  // The empty body checks that a zero-length frame comes back as an empty body rather than as the
  // end of the stream.
  for (net::Bytes body : {net::encode_control_msg(start), net::Bytes{}}) {
    auto w = run(p.io, write_handshake_frame(*p.writer, std::move(body)));
    ASSERT_TRUE(w.has_value());
  }
  auto first = run(p.io, read_handshake_frame(*p.reader));
  ASSERT_TRUE(first.has_value());
  auto decoded = decode_control_msg(*first);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, start);
  auto empty = run(p.io, read_handshake_frame(*p.reader));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(HandshakeFrame, EveryEndOfTheStreamIsStreamClosed) {
  struct Case {
    const char* name;
    std::initializer_list<std::uint8_t> bytes;
    bool reset;
  };
  // Truncations before, inside and after the length prefix, each ended either by a plain fin or by
  // a reset from the writer.
  const Case cases[] = {
      {"before the length", {}, false},
      {"inside the length", {5, 0}, false},
      {"inside the body", {5, 0, 0, 0, 1, 2}, false},
      {"reset inside the length", {5}, true},
      {"reset inside the body", {5, 0, 0, 0, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    p.feed(c.bytes);
    // Both kinds of end must come out as StreamClosed.
    if (c.reset) p.writer->reset(1);
    else p.pipe.state().fin = true;
    auto got = run(p.io, read_handshake_frame(*p.reader));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, EngineError::Kind::StreamClosed);
  }
}

TEST(HandshakeFrame, LimitIsInclusiveAndOversizeIsASecureError) {
  {
    // A chunk limit of SIZE_MAX lets the whole 16 MiB body pass in one read instead of byte by
    // byte.
    Pipe p(SIZE_MAX);
    auto w = run(p.io, write_handshake_frame(*p.writer, net::Bytes(net::MAX_FRAME_LEN, 0x11)));
    ASSERT_TRUE(w.has_value());
    auto got = run(p.io, read_handshake_frame(*p.reader));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), net::MAX_FRAME_LEN);
  }
  Pipe p;
  // These four length bytes announce 16777217, one byte above MAX_FRAME_LEN, followed by one body
  // byte.
  p.feed({0x01, 0x00, 0x00, 0x01, 0xAA});
  auto got = run(p.io, read_handshake_frame(*p.reader));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, EngineError::Kind::Secure);
  EXPECT_EQ(got.error().message(), "secure channel error: handshake frame too large: 16777217");
  EXPECT_EQ(p.pipe.state().data.size(), 1u);  // the body was not touched
}

TEST(HandshakeFrame, FailuresCarryTheUnderlyingText) {
  Pipe p;
  // Stopping the reader makes the next write fail; the Secure error keeps the transport's "stream
  // stopped by peer" text.
  p.reader->stop(4);
  auto w = run(p.io, write_handshake_frame(*p.writer, net::Bytes{1}));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "secure channel error: stream stopped by peer");

  // Bytes on which decoding fails inside a nested message; the expected text names the field path
  // from the inner field outward.
  const std::uint8_t key_down_as_bytes[] = {0x2a, 0x06, 0x22, 0x04, 0x08, 0x04, 0x12, 0x00};
  auto bad = decode_control_msg(key_down_as_bytes);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, EngineError::Kind::Decode);
  EXPECT_EQ(bad.error().message(),
            "protocol decode error: failed to decode protobuf message: KeyEvent.down: InputEvent.kind: ControlMsg.body: "
            "wrong wire type: length-delimited where varint was expected");
  ASSERT_TRUE(bad.error().source.has_value());
  EXPECT_NE(bad.error().source->as<net::DecodeError>(), nullptr);
}

}  // namespace
}  // namespace zelk::core
