// Sending files over a session's control stream, with the test reading what
// arrives at the host's end of a real QUIC link.

#include "file_send.hpp"
#include "blocking_pool.hpp"

#include <filesystem>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "viewer/viewer_test_support.hpp"
#include "zelk/files/file_digest.hpp"
#include "zelk/base/testing/run_within.hpp"

namespace zelk::core {
namespace {

using zelk::testing::run_within;
using zelk::testing::settle;
using testing::ScratchDir;
using testing::ScriptedHost;
using namespace std::chrono_literals;

struct Sender {
  explicit Sender(SessionWaits waits = {}) {
    host = run_within(io, ScriptedHost::start(io.get_executor()));
    writer = std::make_shared<ControlWriter>(std::move(host->viewer.send), host->viewer.send_cipher, waits);
    auto [tx, rx] = make_event_channel();
    events = std::move(tx);
    received = std::move(rx);
  }
  ~Sender() {
    writer->transfers().close();  // as the session's control reader does when it stops
    host->conn->close(0, "test over");
    settle(io, 20ms);
    // A read ahead of a session that ended may still be on the pool; it
    // resumes on `io`, which must outlive it.
    drain_blocking_pool();
  }

  // start_file_send's error text, "" when the transfer started.
  std::string start(const std::filesystem::path& path) { return run_within(io, start_text(path)); }
  asio::awaitable<std::string> start_text(std::filesystem::path path) {
    auto started = co_await start_file_send(writer, events, path.string());
    co_return started ? std::string() : started.error().message();
  }

  // The file messages the host receives, up to and including a FileDone or FileError.
  std::vector<net::FileMsg> transfer() {
    return run_within(io, [&]() -> asio::awaitable<std::vector<net::FileMsg>> {
      std::vector<net::FileMsg> got;
      for (;;) {
        OpenedFrame f = co_await host->read_of(MessageType::File);
        got.push_back(*net::decode_file_msg(f.payload()));
        const auto& body = got.back().body;
        if (std::holds_alternative<net::FileDone>(body) || std::holds_alternative<net::FileError>(body)) co_return got;
      }
    }());
  }

  // The receiver's answer, as the session's control reader hands it over.
  bool answer(net::FileMsg::Body body) { return writer->transfers().take_answer(net::FileMsg{std::move(body)}); }

  // Events until (and including) the transfer's FileDone or FileFailed.
  std::vector<SessionEvent> outcome() {
    std::vector<SessionEvent> got;
    for (;;) {
      got.push_back(run_within(io, testing_next()));
      if (!std::holds_alternative<event::FileProgress>(got.back())) return got;
    }
  }
  asio::awaitable<SessionEvent> testing_next() {
    auto e = co_await zelk::with_timeout(received.recv(), std::chrono::milliseconds(10'000));
    if (!e || !*e) throw std::runtime_error("no event");
    co_return std::move(**e);
  }

  asio::io_context io;
  ScratchDir dir;
  std::unique_ptr<ScriptedHost> host;
  std::shared_ptr<ControlWriter> writer;
  EventSender events;
  EventReceiver received;
};

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 1000);
  return s;
}

TEST(FileSend, StreamsChunksOfAtMost256KiBAndReportsEveryStep) {
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> offsets;  // of the chunks on the wire
  };
  const Case cases[] = {{0, {}}, {262'144, {0}}, {600'000, {0, 262'144, 524'288}}};
  for (const Case& c : cases) {
    Sender s;
    const std::string content = pattern(c.size, 'a');
    const auto path = s.dir / "holiday photo.jpg";
    testing::write_file(path, content);
    ASSERT_EQ(s.start(path), "");

    auto wire = s.transfer();
    ASSERT_EQ(wire.size(), c.offsets.size() + 2) << c.size;
    const auto& offer = std::get<net::FileOffer>(wire.front().body);
    const auto digest = files::hash_file(path);
    EXPECT_EQ(offer.name, "holiday photo.jpg");
    EXPECT_EQ(offer.size, c.size);
    EXPECT_EQ(offer.sha256, net::Bytes(digest->sha256.begin(), digest->sha256.end()));
    EXPECT_EQ(offer.transfer_id, files::hex_string(std::span(digest->sha256).first(8)));
    std::string reassembled;
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      const auto& chunk = std::get<net::FileChunk>(wire[i + 1].body);
      EXPECT_EQ(chunk.offset, c.offsets[i]);
      EXPECT_EQ(chunk.transfer_id, offer.transfer_id);
      EXPECT_LE(chunk.data.size(), 262'144u);
      reassembled.append(chunk.data.begin(), chunk.data.end());
    }
    EXPECT_EQ(reassembled, content);
    EXPECT_EQ(std::get<net::FileDone>(wire.back().body).transfer_id, offer.transfer_id);
    EXPECT_TRUE(s.answer(net::FileAccept{offer.transfer_id, c.size}));

    auto events = s.outcome();
    std::vector<std::uint64_t> progress;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      const auto& p = std::get<event::FileProgress>(events[i]);
      EXPECT_EQ(p.total, c.size);
      EXPECT_EQ(p.direction, TransferDirection::Outgoing);
      progress.push_back(p.bytes);
    }
    std::vector<std::uint64_t> expected{0};
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      expected.push_back(i + 1 < c.offsets.size() ? c.offsets[i + 1] : c.size);
    }
    EXPECT_EQ(progress, expected);
    ASSERT_TRUE(std::holds_alternative<event::FileDone>(events.back())) << debug_string(events.back());
    const auto& done = std::get<event::FileDone>(events.back());
    EXPECT_EQ(done.path, path.string());
    EXPECT_EQ(done.name, "holiday photo.jpg");
    EXPECT_EQ(done.direction, TransferDirection::Outgoing);
  }
}

TEST(FileSend, TransfersOfOneSessionTakeTurns) {
  Sender s;
  testing::write_file(s.dir / "first.bin", pattern(700'000, 'x'));
  testing::write_file(s.dir / "second.bin", pattern(300'000, 'y'));
  ASSERT_EQ(s.start(s.dir / "first.bin"), "");
  ASSERT_EQ(s.start(s.dir / "second.bin"), "");
  // The receiver follows one file at a time: nothing of the second may come
  // before the first is done. The second does not wait for the receiver's
  // answer to the first (none comes here).
  // How the files are cut into chunks depends on how fast the link is.
  auto chunk_bytes = [](const std::vector<net::FileMsg>& wire) {
    std::uint64_t bytes = 0;
    for (std::size_t i = 1; i + 1 < wire.size(); ++i) bytes += std::get<net::FileChunk>(wire[i].body).data.size();
    return bytes;
  };
  auto first = s.transfer();
  auto second = s.transfer();
  EXPECT_EQ(std::get<net::FileOffer>(first.front().body).name, "first.bin");
  EXPECT_EQ(chunk_bytes(first), 700'000u);
  EXPECT_TRUE(std::holds_alternative<net::FileDone>(first.back().body));
  EXPECT_EQ(std::get<net::FileOffer>(second.front().body).name, "second.bin");
  EXPECT_EQ(chunk_bytes(second), 300'000u);
  EXPECT_TRUE(std::holds_alternative<net::FileDone>(second.back().body));
}

TEST(FileSend, AFileThatCannotBeReadToItsEndFailsOnBothSides) {
  Sender s;
  const auto path = s.dir / "shrinking.log";
  testing::write_file(path, pattern(600'000, 'q'));
  // The transfer is started, hashed and opened; it has not read a chunk yet
  // when the file loses its tail.
  run_within(s.io, [&]() -> asio::awaitable<bool> {
    auto started = co_await start_file_send(s.writer, s.events, path.string());
    EXPECT_TRUE(started.has_value());
    std::filesystem::resize_file(path, 100'000);
    co_return true;
  }());
  auto wire = s.transfer();
  ASSERT_FALSE(wire.empty());
  ASSERT_TRUE(std::holds_alternative<net::FileError>(wire.back().body)) << "the peer must hear it failed";
  const auto& refusal = std::get<net::FileError>(wire.back().body);
  EXPECT_EQ(refusal.transfer_id, std::get<net::FileOffer>(wire.front().body).transfer_id);
  EXPECT_TRUE(refusal.error.starts_with("i/o error: ")) << refusal.error;
  for (const auto& m : wire) EXPECT_FALSE(std::holds_alternative<net::FileDone>(m.body));

  auto events = s.outcome();
  ASSERT_TRUE(std::holds_alternative<event::FileFailed>(events.back())) << debug_string(events.back());
  const auto& failed = std::get<event::FileFailed>(events.back());
  EXPECT_EQ(failed.error, refusal.error);
  EXPECT_EQ(failed.name, "shrinking.log");
  EXPECT_EQ(failed.direction, TransferDirection::Outgoing);
}

TEST(FileSend, AMissingFileFailsBeforeAnythingIsSent) {
  Sender s;
  const std::string error = s.start(s.dir / "nope.txt");
  EXPECT_TRUE(error.starts_with("i/o error: ")) << error;
  auto events = s.outcome();
  ASSERT_EQ(events.size(), 1u);
  const auto& failed = std::get<event::FileFailed>(events.front());
  EXPECT_EQ(failed.transfer_id, "");
  EXPECT_EQ(failed.name, "nope.txt");
  EXPECT_EQ(failed.error, "cannot open file: " + error);
  EXPECT_EQ(failed.direction, TransferDirection::Outgoing);
}

TEST(FileSend, ASessionThatEndsMidTransferFailsIt) {
  Sender s;
  testing::write_file(s.dir / "big.bin", pattern(3'000'000, 'z'));
  ASSERT_EQ(s.start(s.dir / "big.bin"), "");
  run_within(s.io, [&]() -> asio::awaitable<bool> {
    co_await s.host->read_of(MessageType::File);  // the offer
    s.host->conn->close(0, "host ended session");
    co_return true;
  }());
  auto events = s.outcome();
  ASSERT_TRUE(std::holds_alternative<event::FileFailed>(events.back())) << debug_string(events.back());
  EXPECT_TRUE(std::get<event::FileFailed>(events.back()).error.starts_with("secure channel error: "))
      << std::get<event::FileFailed>(events.back()).error;
}

TEST(FileSend, TheReceiversAnswerDecidesTheOutcome) {
  enum class Answer { Stored, Refused, Silent };
  struct Case {
    const char* what;
    Answer answer;
  };
  const Case cases[] = {{"confirmed", Answer::Stored}, {"refused at the end", Answer::Refused}, {"silent", Answer::Silent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A receiver that answers nothing gets the answer wait; the others are
    // heard long before it would pass.
    Sender s(SessionWaits{.file_answer = c.answer == Answer::Silent ? 100ms : 60s});
    testing::write_file(s.dir / "minutes.txt", pattern(1000, 'm'));
    ASSERT_EQ(s.start(s.dir / "minutes.txt"), "");
    const std::string id = std::get<net::FileOffer>(s.transfer().front().body).transfer_id;
    if (c.answer == Answer::Stored) {
      EXPECT_TRUE(s.answer(net::FileAccept{id, 1000}));
    } else if (c.answer == Answer::Refused) {
      EXPECT_TRUE(s.answer(net::FileError{id, "sha256 mismatch: transfer is corrupt or incomplete"}));
    }
    auto events = s.outcome();
    if (c.answer == Answer::Refused) {
      ASSERT_TRUE(std::holds_alternative<event::FileFailed>(events.back())) << debug_string(events.back());
      EXPECT_EQ(std::get<event::FileFailed>(events.back()).error, "sha256 mismatch: transfer is corrupt or incomplete");
    } else {
      ASSERT_TRUE(std::holds_alternative<event::FileDone>(events.back())) << debug_string(events.back());
    }
    // Answers about a file this side sent are never news of another file.
    EXPECT_TRUE(s.answer(net::FileError{id, "late"}));
    EXPECT_FALSE(s.answer(net::FileError{"0123456789abcdef", "about a file coming in"}));
  }
}

TEST(FileSend, ARefusalStopsTheTransferWhereverItArrives) {
  Sender s;
  // 27 chunks, within the stream's flow-control window.
  testing::write_file(s.dir / "big.bin", pattern(7'000'000, 'r'));
  ASSERT_EQ(s.start(s.dir / "big.bin"), "");
  run_within(s.io, [&]() -> asio::awaitable<bool> {
    OpenedFrame offer = co_await s.host->read_of(MessageType::File);
    const auto id = std::get<net::FileOffer>(net::decode_file_msg(offer.payload())->body).transfer_id;
    EXPECT_TRUE(s.answer(net::FileError{id, std::string(kFilesNotPermitted)}));
    co_return true;
  }());
  auto events = s.outcome();
  ASSERT_TRUE(std::holds_alternative<event::FileFailed>(events.back())) << debug_string(events.back());
  EXPECT_EQ(std::get<event::FileFailed>(events.back()).error, kFilesNotPermitted);

  // Everything the transfer wrote comes before this line: no FileDone, and
  // far from all of the file.
  ASSERT_TRUE(run_within(s.io, s.writer->send(MessageType::Chat, net::encode_chat_msg(net::ChatMsg{"1", "marker"}))));
  std::size_t chunks = 0;
  run_within(s.io, [&]() -> asio::awaitable<bool> {
    for (;;) {
      OpenedFrame f = co_await s.host->read();
      if (f.type() == MessageType::Chat) co_return true;
      const auto msg = net::decode_file_msg(f.payload());
      EXPECT_FALSE(std::holds_alternative<net::FileDone>(msg->body));
      chunks += std::holds_alternative<net::FileChunk>(msg->body);
    }
  }());
  EXPECT_LT(chunks, 27u);
}

}  // namespace
}  // namespace zelk::core
