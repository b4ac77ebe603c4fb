// The control writer's order on a stream that sends slowly: file chunks keep
// only a little ahead, so that input and chat written later pass the rest.

#include "control_writer.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "blocking_pool.hpp"
#include "zelk/base/testing/run_within.hpp"

namespace zelk::core {
namespace {

// A send stream whose bytes leave only when the test lets them: it takes
// every write at once (as the transport does while its buffer has room) and
// notes, for each frame, how many bytes written before it were still unsent.
class SlowLink final : public net::SendStream {
 public:
  explicit SlowLink(asio::any_io_executor ex) : wake_(ex, std::chrono::steady_clock::time_point::max()) {}

  struct Written {
    std::size_t size;
    std::uint64_t unsent_before;
  };

  std::int64_t id() const override { return 0; }
  asio::awaitable<net::StreamResult<void>> write(std::vector<std::uint8_t> data) override {
    written.push_back({data.size(), unsent()});
    queued_ += data.size();
    co_return net::StreamResult<void>{};
  }
  asio::awaitable<net::StreamResult<void>> finish() override { co_return net::StreamResult<void>{}; }
  asio::awaitable<net::StreamResult<void>> delivered() override { co_return net::StreamResult<void>{}; }
  void reset(std::uint64_t) override {}
  std::uint64_t unsent() const override { return queued_ - sent_; }
  asio::awaitable<net::StreamResult<void>> unsent_at_most(std::uint64_t bytes) override {
    while (unsent() > bytes) {
      ++waiting_;
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      --waiting_;
    }
    co_return net::StreamResult<void>{};
  }

  // Whether a writer waits for bytes to leave.
  bool writer_waits() const { return waiting_ > 0; }

  // Sends up to `bytes` of what is unsent.
  void send(std::uint64_t bytes) {
    sent_ += std::min(bytes, unsent());
    wake_.cancel();
  }

  std::vector<Written> written;

 private:
  asio::steady_timer wake_;
  std::uint64_t queued_ = 0;
  std::uint64_t sent_ = 0;
  int waiting_ = 0;
};

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(ControlWriter, InputPassesQueuedFileChunksBehindAtMostTheLeadAndOneChunk) {
  constexpr std::size_t kChunk = 256 * 1024;
  constexpr std::uint64_t kLead = 64 * 1024;
  constexpr int kChunks = 40;  // 10 MiB queued by the file sender
  asio::io_context io;
  crypto::Key key;
  key.fill(3);
  auto owned = std::make_unique<SlowLink>(io.get_executor());
  SlowLink& link = *owned;
  auto writer = std::make_shared<ControlWriter>(std::move(owned), new_cipher_state(key));

  int chunks_written = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kChunks; ++i) {
          auto chunk = wire_frame_buffer(MessageType::File, kChunk);
          const std::uint64_t counter = seal_wire_frame_in_place(*writer->sealing(), chunk);
          auto sent = co_await writer->send_bulk(std::move(chunk), kLead, counter);
          EXPECT_TRUE(sent.has_value());
          ++chunks_written;
        }
      },
      asio::detached);

  // Nothing leaves until the file sender has written all it would write
  // now (it waits for the link, or has written every chunk); then comes a
  // key press, and the link sends 32 KiB per turn from then on.
  zelk::testing::run_within(io, [&]() -> asio::awaitable<bool> {
    while (!link.writer_waits() && chunks_written < kChunks) co_await yield();
    auto sent = co_await writer->send(MessageType::Control, std::vector<std::uint8_t>(12, 7));
    EXPECT_TRUE(sent.has_value());
    while (chunks_written < kChunks || link.unsent() > 0) {
      link.send(32 * 1024);
      for (int i = 0; i < 4; ++i) co_await yield();  // the sealing hops to the blocking pool and back
    }
    co_return true;
  }(), std::chrono::seconds(30));
  drain_blocking_pool();

  std::vector<std::uint64_t> ahead_of_input;
  int chunk_frames = 0;
  for (const auto& w : link.written) {
    if (w.size < kChunk) {
      ahead_of_input.push_back(w.unsent_before);
    } else {
      ++chunk_frames;
    }
  }
  EXPECT_EQ(chunk_frames, kChunks);
  ASSERT_EQ(ahead_of_input.size(), 1u);
  const std::uint64_t one_chunk_frame = wire_frame_buffer(MessageType::File, kChunk).size();
  EXPECT_LE(ahead_of_input[0], kLead + one_chunk_frame);
}

// A send stream that keeps what is written and always has room.
class Recorder final : public net::SendStream {
 public:
  std::int64_t id() const override { return 0; }
  asio::awaitable<net::StreamResult<void>> write(std::vector<std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return net::StreamResult<void>{};
  }
  asio::awaitable<net::StreamResult<void>> finish() override { co_return net::StreamResult<void>{}; }
  asio::awaitable<net::StreamResult<void>> delivered() override { co_return net::StreamResult<void>{}; }
  void reset(std::uint64_t) override {}
  std::uint64_t unsent() const override { return 0; }
  asio::awaitable<net::StreamResult<void>> unsent_at_most(std::uint64_t) override {
    co_return net::StreamResult<void>{};
  }
  std::vector<std::uint8_t> bytes;
};

TEST(ControlWriter, AChunkSealedAheadOpensAfterTheFramesThatPassedIt) {
  // Chunks are sealed ahead of their turn, so frames sent meanwhile take
  // later counters and arrive first; the receiver opens a frame at most
  // kReplayWindow counters behind the highest it opened.
  struct Case {
    int passed;
    bool sealed_again;
  };
  for (const Case c : {Case{10, false}, Case{static_cast<int>(kReplayWindow) + 900, true}}) {
    asio::io_context io;
    crypto::Key key;
    key.fill(5);
    auto owned = std::make_unique<Recorder>();
    Recorder& link = *owned;
    auto tx = new_cipher_state(key);
    auto writer = std::make_shared<ControlWriter>(std::move(owned), tx);
    std::vector<std::uint8_t> chunk = wire_frame_buffer(MessageType::File, 1000);
    const std::uint64_t counter = seal_wire_frame_in_place(*writer->sealing(), chunk);
    zelk::testing::run_within(io, [&]() -> asio::awaitable<bool> {
      for (int i = 0; i < c.passed; ++i) {
        EXPECT_TRUE((co_await writer->send(MessageType::Control, std::vector<std::uint8_t>(4, 1))).has_value());
      }
      EXPECT_TRUE((co_await writer->send_bulk(std::move(chunk), 0, counter)).has_value());
      co_return true;
    }(), std::chrono::seconds(30));

    auto rx = new_cipher_state(key);
    std::size_t at = 0;
    int opened = 0;
    while (at + 4 <= link.bytes.size()) {
      const std::size_t len = link.bytes[at] | (link.bytes[at + 1] << 8) | (link.bytes[at + 2] << 16);
      std::vector<std::uint8_t> sealed(link.bytes.begin() + at + 4, link.bytes.begin() + at + 4 + len);
      std::uint64_t sent_with = 0;
      for (int i = 7; i >= 0; --i) sent_with = (sent_with << 8) | sealed[static_cast<std::size_t>(i)];
      auto frame = open_frame(*rx, std::move(sealed));
      ASSERT_TRUE(frame.has_value()) << c.passed << " frame " << opened;
      ++opened;
      at += 4 + len;
      if (at == link.bytes.size()) {
        EXPECT_EQ(frame->type(), MessageType::File);
        EXPECT_EQ(frame->payload().size(), 1000u);
        EXPECT_EQ(sent_with != counter, c.sealed_again) << c.passed;
      }
    }
    EXPECT_EQ(opened, c.passed + 1);
  }
}

}  // namespace
}  // namespace zelk::core
