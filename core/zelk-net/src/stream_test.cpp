/*
 * Checks that read_exact joins writes into one full buffer and fails with FinishedEarly when the
 * stream finishes before the buffer is full.
 */
#include "zelk/net/stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zelk/net/testing/memory_stream.hpp"
#include "zelk/base/testing/run.hpp"

namespace zelk::net {
namespace {

TEST(Stream, ReadExactAssemblesPiecesAndReportsEarlyEnd) {
  asio::io_context io;
  testing::MemoryPipe pipe(io.get_executor(), 1);
  auto r = pipe.reader();
  auto w = pipe.writer();
  // The writer sends five bytes and then finishes, so the reads below see 1..5 followed by the end
  // of the stream.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
    co_await w->write(std::move(bytes));
    co_await w->finish();
  }, asio::detached);

  std::vector<std::uint8_t> buf(4);
  auto first = zelk::testing::run(io, r->read_exact(buf));
  EXPECT_TRUE(first.has_value());
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // Only byte 5 is left, so this 4-byte read gets 1 byte, then a zero-byte read, and returns
  // FinishedEarly.
  auto early = zelk::testing::run(io, r->read_exact(buf));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind, StreamError::Kind::FinishedEarly);
}

}  // namespace
}  // namespace zelk::net
