#include "zelk/net/quic_stream.hpp"

#include <algorithm>
#include <ostream>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "quic_test_support.hpp"

namespace zelk::net::quic_test {
namespace {

using namespace asio::experimental::awaitable_operators;

// One stream per message, one after another, as the video path uses them.
asio::awaitable<void> send_uni_streams(std::shared_ptr<QuicConnection> conn, int count, std::size_t size) {
  for (int i = 0; i < count; ++i) {
    auto s = co_await conn->open_uni();
    if (!s) throw std::runtime_error(s.error().message());
    auto w = co_await (*s)->write(pattern(size, static_cast<std::uint32_t>(i)));
    if (!w) throw std::runtime_error(w.error().message());
    co_await (*s)->finish();
  }
}

asio::awaitable<int> receive_uni_streams(std::shared_ptr<QuicConnection> conn, int count, std::size_t size) {
  int intact = 0;
  std::int64_t last_id = -1;
  for (int i = 0; i < count; ++i) {
    auto s = co_await conn->accept_uni();
    if (!s) throw std::runtime_error(s.error().message());
    EXPECT_GT((*s)->id(), last_id);  // handed out in the order they were opened
    last_id = (*s)->id();
    auto data = co_await read_all(**s);
    if (data == pattern(size, static_cast<std::uint32_t>(i))) ++intact;
  }
  co_return intact;
}

TEST(QuicStreams, SequentialUniStreamsFlowFarBeyondThePeersStreamLimit) {
  QuicPair pair;  // the peer allows 32 unidirectional streams at a time
  constexpr int kStreams = 120;
  constexpr std::size_t kSize = 50'000;
  const int intact = run(pair.io, [&]() -> asio::awaitable<int> {
    auto conns = co_await pair.connect();
    co_return co_await (receive_uni_streams(conns.server, kStreams, kSize) &&
                        send_uni_streams(conns.client, kStreams, kSize));
  }());
  EXPECT_EQ(intact, kStreams);
}

TEST(QuicStreams, UnreadStreamsCountAgainstThePeersLimit) {
  QuicPair pair;
  constexpr int kLimit = 32;  // the unidirectional streams the peer allows at a time
  auto [blocked_at_limit, opened_after_one_read] = run(pair.io, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto conns = co_await pair.connect();
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::unique_ptr<QuicSendStream>> sent;
    for (int i = 0; i < kLimit; ++i) {
      auto s = co_await conns.client->open_uni();
      if (!s) throw std::runtime_error(s.error().message());
      co_await (*s)->write(pattern(1000, static_cast<std::uint32_t>(i)));
      co_await (*s)->finish();
      sent.push_back(std::move(*s));
    }
    // The peer has acknowledged every stream to its end, so whatever stream
    // credit it gave for them has arrived with those acknowledgements.
    for (auto& s : sent) co_await s->stopped();
    // One more open now has to wait: it completes at once or not at all.
    bool started = false;
    bool opened = false;
    std::unique_ptr<QuicSendStream> extra;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          started = true;
          auto s = co_await conns.client->open_uni();
          if (s) extra = std::move(*s);
          opened = true;
        },
        asio::detached);
    while (!started) co_await asio::post(ex, asio::use_awaitable);
    const bool blocked = !opened;
    // The receiver reads one stream to its end: one more may open.
    auto first = co_await conns.server->accept_uni();
    co_await read_all(**first);
    while (!opened) co_await sleep_for(1ms);
    co_return std::make_pair(blocked, extra != nullptr);
  }());
  EXPECT_TRUE(blocked_at_limit);
  EXPECT_TRUE(opened_after_one_read);
}

enum class End { Fin, Reset, Stop };

struct EndCase {
  End end;
  bool bidi;

  friend void PrintTo(const EndCase& c, std::ostream* os) {
    static constexpr const char* kNames[] = {"fin", "reset", "stop"};
    *os << kNames[static_cast<int>(c.end)] << (c.bidi ? " on bidi" : " on uni");
  }
};

class QuicStreamEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(QuicStreamEnd, IsSeenByThePeer) {
  const EndCase c = GetParam();
  QuicPair pair;
  run(pair.io, [&]() -> asio::awaitable<bool> {
    auto conns = co_await pair.connect();
    std::unique_ptr<QuicSendStream> send;
    std::unique_ptr<QuicRecvStream> recv;
    QuicBiStream ours, theirs;  // the other halves stay open
    if (c.bidi) {
      auto bi = co_await conns.client->open_bi();
      ours = std::move(*bi);
      send = std::move(ours.send);
      co_await send->write(pattern(3000, 1));
      auto peer = co_await conns.server->accept_bi();
      theirs = std::move(*peer);
      recv = std::move(theirs.recv);
    } else {
      auto uni = co_await conns.client->open_uni();
      send = std::move(*uni);
      co_await send->write(pattern(3000, 1));
      auto peer = co_await conns.server->accept_uni();
      recv = std::move(*peer);
    }
    std::vector<std::uint8_t> first(3000);
    auto got = co_await recv->read_exact(first);
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(first, pattern(3000, 1));

    switch (c.end) {
      case End::Fin: {
        co_await send->finish();
        std::vector<std::uint8_t> buf(10);
        auto n = co_await recv->read_some(buf);
        EXPECT_TRUE(n.has_value() && *n == 0);
        auto again = co_await send->write(pattern(10, 2));
        EXPECT_FALSE(again.has_value());
        if (!again) {
          EXPECT_EQ(again.error().kind, StreamError::Kind::Closed);
        }
        break;
      }
      case End::Reset: {
        send->reset(7);
        std::vector<std::uint8_t> buf(10);
        auto n = co_await recv->read_some(buf);
        EXPECT_FALSE(n.has_value());
        if (!n) {
          EXPECT_EQ(n.error().kind, StreamError::Kind::Reset);
          EXPECT_EQ(n.error().code, 7u);
          EXPECT_EQ(n.error().text, "stream reset by peer: code 7");
        }
        break;
      }
      case End::Stop: {
        recv->stop(9);
        // A message on another stream, sent after the STOP_SENDING, orders
        // its arrival before the writes below.
        auto note = co_await conns.server->open_uni();
        co_await (*note)->write(pattern(10, 4));
        co_await (*note)->finish();
        auto got_note = co_await conns.client->accept_uni();
        co_await read_all(**got_note);
        // The first write may still be taken; the flush it triggers meets
        // the stop, and the next write fails.
        StreamResult<void> w;
        for (int i = 0; i < 3 && w; ++i) {
          w = co_await send->write(pattern(10, 3));
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        EXPECT_FALSE(w.has_value());
        if (!w) {
          EXPECT_EQ(w.error().kind, StreamError::Kind::Stopped);
        }
        auto code = co_await send->stopped();
        EXPECT_TRUE(code.has_value()) << (code ? "" : code.error().text);
        // A unidirectional stream also learns the code at once.
        if (code && !c.bidi) {
          EXPECT_EQ(*code, 9u);
        }
        break;
      }
    }
    // The connection itself is unaffected.
    co_return !conns.client->close_info() && !conns.server->close_info();
  }());
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicStreamEnd,
                         ::testing::Values(EndCase{End::Fin, true}, EndCase{End::Fin, false},
                                           EndCase{End::Reset, true}, EndCase{End::Reset, false},
                                           EndCase{End::Stop, true}, EndCase{End::Stop, false}));

TEST(QuicStreams, DroppedSendHalfFinishesAndDroppedRecvHalfStops) {
  QuicPair pair;
  auto [tail, stop_code] = run(pair.io, [&]() -> asio::awaitable<std::pair<std::vector<std::uint8_t>, std::uint64_t>> {
    auto conns = co_await pair.connect();
    {
      auto uni = co_await conns.client->open_uni();
      co_await (*uni)->write(pattern(2000, 4));
    }  // dropped without finish()
    auto in = co_await conns.server->accept_uni();
    auto data = co_await read_all(**in);

    auto out = co_await conns.server->open_uni();
    co_await (*out)->write(pattern(2000, 5));
    auto peer = co_await conns.client->accept_uni();
    std::vector<std::uint8_t> some(10);
    co_await (*peer)->read_some(some);
    peer.value().reset();  // dropped without reading to the end
    auto code = co_await (*out)->stopped();
    co_return std::make_pair(data, code.value_or(999));
  }());
  EXPECT_EQ(tail, pattern(2000, 4));
  EXPECT_EQ(stop_code, 0u);
}

TEST(QuicStreams, WriteWaitsWhileThereIsNoRoomAndACancelledWriteTakesNothing) {
  TransportProfile p = quick_profile();
  p.stream_receive_window = 256 * 1024;
  p.receive_window = 1024 * 1024;
  QuicPair pair(p);
  constexpr std::size_t kChunk = 64 * 1024;
  auto [accepted_while_unread, received, expected] = run(pair.io, [&]() -> asio::awaitable<std::tuple<std::size_t, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
    auto conns = co_await pair.connect();
    auto bi = co_await conns.client->open_bi();
    auto& send = bi->send;
    std::vector<std::uint8_t> expected;
    // Nobody reads yet: writes are taken over until the stream has no room,
    // and then the write waits for the peer, which takes nothing.
    std::uint32_t seq = 0;
    for (;;) {
      auto chunk = pattern(kChunk, seq);
      auto r = co_await (send->write(chunk) || send->held_by_peer());
      if (r.index() == 1) {
        if (!std::get<1>(r)) throw std::runtime_error(std::get<1>(r).error().message());
        break;
      }
      expected.insert(expected.end(), chunk.begin(), chunk.end());
      ++seq;
      if (expected.size() > 8 * 1024 * 1024) break;
    }
    const std::size_t accepted = expected.size();
    auto peer = co_await conns.server->accept_bi();
    auto writer = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 20; ++i) {
        auto chunk = pattern(kChunk, 1000 + static_cast<std::uint32_t>(i));
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        auto w = co_await send->write(std::move(chunk));
        if (!w) throw std::runtime_error(w.error().message());
      }
      co_await send->finish();
    };
    auto got = co_await (read_all(*peer->recv) && writer());
    co_return std::make_tuple(accepted, got, expected);
  }());
  // Our unacknowledged limit plus what the peer's window lets it acknowledge.
  EXPECT_GE(accepted_while_unread, 512 * 1024u);
  EXPECT_LE(accepted_while_unread, 512 * 1024 + kChunk);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// Writes wait while their bytes have not left yet; a peer that reads nothing
// stops the bytes leaving, and then the windows alone bound the writes.
TEST(QuicStreams, WritesBeyondWhatThePeerLetsLeaveAreTakenUpToTheWindows) {
  TransportProfile p = quick_profile();
  p.stream_receive_window = 2 * 1024 * 1024;
  QuicPair pair(p);
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::uint32_t kChunks = 56;  // 3.5 MiB: past the peer's window by more than a MiB
  auto [taken, received, expected] = run(pair.io, [&]() -> asio::awaitable<std::tuple<std::uint32_t, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
    auto conns = co_await pair.connect();
    auto bi = co_await conns.client->open_bi();
    std::vector<std::uint8_t> expected;
    std::uint32_t seq = 0;
    for (; seq < kChunks; ++seq) {
      asio::steady_timer t(pair.io, 2s);
      auto chunk = pattern(kChunk, seq);
      auto r = co_await (bi->send->write(chunk) || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) break;
      expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    co_await bi->send->finish();
    auto peer = co_await conns.server->accept_bi();
    auto got = co_await read_all(*peer->recv);
    co_return std::make_tuple(seq, got, expected);
  }());
  EXPECT_EQ(taken, kChunks);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST(QuicStreams, DeliveredWaitsUntilThePeerHoldsEverythingSoACloseLosesNothing) {
  QuicPair pair;
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  run(pair.io, [&]() -> asio::awaitable<bool> {
    auto conns = co_await pair.connect();
    // What a reset dropped never arrives.
    auto dropped = co_await conns.client->open_uni();
    co_await (*dropped)->write(pattern(1000, 8));
    (*dropped)->reset(5);
    EXPECT_FALSE((co_await (*dropped)->delivered()).has_value());

    auto bi = co_await conns.client->open_bi();
    co_await bi->send->write(pattern(kSize, 7));
    co_await bi->send->finish();
    auto delivered = co_await bi->send->delivered();
    EXPECT_TRUE(delivered.has_value()) << delivered.error().message();
    conns.client->close(0, "bye");
    // The peer has read nothing yet, and still gets every byte.
    auto peer = co_await conns.server->accept_bi();
    EXPECT_TRUE(peer.has_value());
    if (!peer) co_return false;
    std::vector<std::uint8_t> got(kSize);
    auto read = co_await peer->recv->read_exact(got);
    EXPECT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(got == pattern(kSize, 7));
    co_return true;
  }());
}

// A bulk writer waits for the stream to send what it holds, not for the peer
// to acknowledge it: the wait ends as bytes leave, holds while flow control
// keeps them in, and fails when the stream is reset.
TEST(QuicStreams, UnsentAtMostWaitsUntilTheWrittenBytesHaveLeft) {
  TransportProfile p = quick_profile();
  p.stream_receive_window = 1024 * 1024;
  QuicPair pair(p);
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  constexpr std::uint64_t kLead = 64 * 1024;
  run(pair.io, [&]() -> asio::awaitable<bool> {
    auto conns = co_await pair.connect();
    auto bi = co_await conns.client->open_bi();
    co_await bi->send->write(pattern(kSize, 3));
    EXPECT_EQ(bi->send->unsent(), kSize);  // nothing has gone out before the connection's next turn

    // The peer reads nothing: its window lets 1 MiB leave, the rest stays.
    asio::steady_timer t(pair.io, 300ms);
    auto held = co_await (bi->send->unsent_at_most(kLead) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(held.index(), 1u);
    EXPECT_GT(bi->send->unsent(), kLead);

    auto peer = co_await conns.server->accept_bi();
    std::vector<std::uint8_t> got(kSize);
    auto [left, read] = co_await (bi->send->unsent_at_most(kLead) && peer->recv->read_exact(got));
    (void)read;
    EXPECT_TRUE(left.has_value());
    EXPECT_GT(bi->send->send_rate(), 0u);  // measured while the bytes left

    co_await bi->send->write(pattern(kSize, 4));
    bi->send->reset(7);
    EXPECT_FALSE((co_await bi->send->unsent_at_most(kLead)).has_value());
    co_return true;
  }());
}

}  // namespace
// A bulk writer that keeps within the delay window: on a path without a
// queue every piece gets through while the peer reads, the window sets the
// stream's send rate, and a reset stream fails the wait.
TEST(QuicStreams, BulkRoomPassesEveryPieceOnAnUnqueuedPathAndFailsOnReset) {
  QuicPair pair(quick_profile());
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr int kPieces = 64;
  constexpr std::uint64_t kLead = 64 * 1024;
  run(pair.io, [&]() -> asio::awaitable<bool> {
    auto conns = co_await pair.connect();
    auto bi = co_await conns.client->open_bi();
    co_await bi->send->write(pattern(1, 1));  // opens the stream at the peer
    auto peer = co_await conns.server->accept_bi();
    auto writer = [&]() -> asio::awaitable<bool> {
      for (int i = 0; i < kPieces; ++i) {
        if (!co_await bi->send->bulk_room(kLead)) co_return false;
        co_await bi->send->write(pattern(kPiece, static_cast<std::uint8_t>(i)));
      }
      co_return true;
    };
    std::vector<std::uint8_t> got(1 + kPiece * kPieces);
    auto [wrote, read] = co_await (writer() && peer->recv->read_exact(got));
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(read.has_value());
    for (int i = 0; i < kPieces; ++i) {
      const auto at = got.begin() + 1 + static_cast<std::ptrdiff_t>(i) * kPiece;
      EXPECT_TRUE(std::equal(at, at + kPiece, pattern(kPiece, static_cast<std::uint8_t>(i)).begin())) << "piece " << i;
    }
    EXPECT_GT(bi->send->send_rate(), 0u);

    co_await bi->send->write(pattern(kPiece, 9));
    bi->send->reset(7);
    EXPECT_FALSE((co_await bi->send->bulk_room(kLead)).has_value());
    co_return true;
  }());
}

}  // namespace zelk::net::quic_test
