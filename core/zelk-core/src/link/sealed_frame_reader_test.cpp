// The control stream's read-ahead: large frames open on the blocking pool
// while later ones are read, and still come out in stream order, with a
// frame that does not open failing the stream where it stood.

#include "link/sealed_frame_reader.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "blocking_pool.hpp"
#include "zelk/base/testing/run_within.hpp"
#include "zelk/net/testing/memory_stream.hpp"

namespace zelk::core {
namespace {

using Buf = std::vector<std::uint8_t>;

struct Sent {
  MessageType type;
  Buf payload;
};

std::shared_ptr<CipherState> cipher() {
  crypto::Key key;
  key.fill(9);
  return new_cipher_state(key);
}

// The stream's bytes for `frames`, sealed in order; `spoil` (an index) gets
// one ciphertext byte flipped.
Buf stream_of(const std::vector<Sent>& frames, int spoil = -1) {
  auto tx = cipher();
  Buf out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Buf frame = seal_wire_frame(*tx, frames[i].type, frames[i].payload);
    if (static_cast<int>(i) == spoil) frame[20] ^= 1;
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// What the reader gives, frame by frame, until the end or an error: "frame",
// "end" or the error's text.
std::vector<std::string> outcomes(const Buf& bytes) {
  asio::io_context io;
  net::testing::MemoryPipe pipe(io.get_executor());
  pipe.state().data.assign(bytes.begin(), bytes.end());
  pipe.state().fin = true;
  std::vector<std::string> got;
  zelk::testing::run_within(io, [&]() -> asio::awaitable<bool> {
    SealedFrameReader frames(pipe.reader(), cipher());
    for (;;) {
      auto r = co_await frames.next();
      got.push_back(!r ? r.error().message() : (*r ? "frame" : "end"));
      if (!r || !*r) co_return true;
      frames.recycle(std::move(**r));
    }
  }(), std::chrono::seconds(30));
  drain_blocking_pool();
  return got;
}

TEST(SealedFrameReader, LargeAndSmallFramesComeOutInStreamOrder) {
  std::vector<Sent> frames;
  for (int i = 0; i < 30; ++i) {
    // Chunks of a few sizes with control and chat frames between them.
    const std::size_t size = i % 3 == 0 ? 12 : (i % 3 == 1 ? 256 * 1024 + 40 : 70'000 + i);
    const MessageType type = i % 3 == 0 ? (i % 2 ? MessageType::Chat : MessageType::Control) : MessageType::File;
    frames.push_back({type, Buf(size, static_cast<std::uint8_t>(i))});
  }
  for (const std::size_t max_read : {std::size_t{4096}, std::size_t{1} << 20}) {
    asio::io_context io;
    net::testing::MemoryPipe pipe(io.get_executor(), max_read);
    const Buf bytes = stream_of(frames);
    pipe.state().data.assign(bytes.begin(), bytes.end());
    pipe.state().fin = true;
    std::vector<Sent> got;
    bool ended_cleanly = false;
    zelk::testing::run_within(io, [&]() -> asio::awaitable<bool> {
      SealedFrameReader reader(pipe.reader(), cipher());
      for (;;) {
        auto r = co_await reader.next();
        if (!r) co_return true;
        if (!*r) {
          ended_cleanly = true;
          co_return true;
        }
        const auto payload = (*r)->payload();
        got.push_back({(*r)->type(), Buf(payload.begin(), payload.end())});
        reader.recycle(std::move(**r));
      }
    }(), std::chrono::seconds(30));
    drain_blocking_pool();
    EXPECT_TRUE(ended_cleanly) << max_read;
    ASSERT_EQ(got.size(), frames.size()) << max_read;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(got[i].type, frames[i].type) << i;
      EXPECT_EQ(got[i].payload, frames[i].payload) << i;
    }
  }
}

TEST(SealedFrameReader, AFrameThatDoesNotOpenEndsTheStreamInItsPlace) {
  struct Case {
    const char* name;
    std::size_t spoiled_size;
  };
  for (const Case c : {Case{"large, opened on the pool", 200'000}, Case{"small, opened in place", 30}}) {
    const std::vector<Sent> frames = {{MessageType::File, Buf(200'000, 1)},
                                      {MessageType::Control, Buf(10, 2)},
                                      {MessageType::File, Buf(c.spoiled_size, 3)},
                                      {MessageType::Control, Buf(10, 4)}};
    EXPECT_EQ(outcomes(stream_of(frames, 2)),
              (std::vector<std::string>{"frame", "frame", "secure channel error: AEAD operation failed"}))
        << c.name;
  }
}

}  // namespace
}  // namespace zelk::core
