// A viewer session's tasks and commands against a host the test plays itself,
// frame by frame, over a real QUIC link on loopback.

#include "zelk/core/viewer.hpp"
#include "viewer/open_viewer_session.hpp"

#include <filesystem>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "blocking_pool_hold.hpp"
#include "host/host_test_support.hpp"
#include "viewer/viewer_test_support.hpp"
#include "file_send.hpp"
#include "viewer/viewer_control.hpp"
#include "wall_clock.hpp"
#include "zelk/files/file_digest.hpp"
#include "zelk/base/testing/run_within.hpp"

namespace zelk::core {
namespace {

using zelk::testing::run_within;
using zelk::testing::settle;
using testing::next_event;
using testing::next_non_stats;
using testing::ScratchDir;
using testing::ScriptedHost;
using Sealed = ScriptedHost::Sealed;
using namespace std::chrono_literals;

// Statistics once at the start, then not for the length of a test.
ViewerOptions quiet() {
  ViewerOptions o;
  // next() skips Stats anyway, but tests that read raw events with next_event rely on this period
  // to see no second report.
  o.stats_period = std::chrono::hours(1);
  return o;
}

// Starts a scripted host on io and opens a viewer session over its connection, with HOME set to
// the scratch folder so received files land there. The events can be taken only once, so they are
// taken here.
struct Harness {
  explicit Harness(ViewerOptions options = quiet()) {
    host = run_within(io, ScriptedHost::start(io.get_executor()));
    session = open_viewer_session(io.get_executor(), io.get_executor(), host->viewer_conn, LinkPath::DirectLan,
                                  std::move(host->viewer), testing::env_of({{"HOME", dir.path().string()}}), options);
    events = std::move(*session->take_events());
  }
  // The host closes its end, and io then runs 20 ms more so the session's tasks can react before
  // the members are destroyed.
  ~Harness() {
    host->conn->close(0, "test over");
    settle(io, 20ms);
  }

  // Void awaitables go through done, which turns completion into true, so both kinds are driven by
  // one run_within call.
  template <class T>
  T run(asio::awaitable<T> aw) {
    if constexpr (std::is_void_v<T>) {
      run_within(io, done(std::move(aw)));
    } else {
      return run_within(io, std::move(aw));
    }
  }
  static asio::awaitable<bool> done(asio::awaitable<void> aw) {
    co_await std::move(aw);
    co_return true;
  }
  // Skips Stats events, which can come at any time.
  SessionEvent next() { return run(next_non_stats(events)); }
  // Runs one command to its end: "" on success, else the error's text.
  std::string command(SessionCommand c) { return run(outcome_text(session->run(std::move(c)))); }
  static asio::awaitable<std::string> outcome_text(asio::awaitable<zelk::Result<void>> aw) {
    auto r = co_await std::move(aw);
    co_return r ? std::string() : r.error().message();
  }
  // Where files received from the host are stored under the scratch HOME.
  std::filesystem::path downloads() const { return dir / "Downloads/ZelkApp"; }

  // Declared first so it is destroyed last, after the host and session that use its executor.
  asio::io_context io;
  ScratchDir dir;
  std::unique_ptr<ScriptedHost> host;
  std::shared_ptr<ViewerSession> session;
  EventReceiver events;
};

// A distinct control body for each code, so the host can tell the order in which commands arrived.
net::ControlMsg::Body key(std::uint32_t code) { return net::InputEvent{net::KeyEvent{code, true, 0}}; }

TEST(ViewerSession, StartsWithAuthenticatedAndDeliversCommandsInCallOrder) {
  Harness h;
  auto first = h.run(next_event(h.events));
  ASSERT_TRUE(std::holds_alternative<event::Authenticated>(first));
  EXPECT_EQ(std::get<event::Authenticated>(first).perms, (net::Permissions{true, true, false, true, false}));
  EXPECT_EQ(h.session->link_path(), LinkPath::DirectLan);
  // A second take_events returns nothing.
  EXPECT_FALSE(h.session->take_events()) << "the events can be taken once";

  // Issued without waiting for each other: they still arrive as called.
  std::vector<CommandTicket> tickets;
  // Forty inputs are submitted without waiting, with a chat line after the twenty-first.
  for (std::uint32_t i = 0; i < 40; ++i) {
    tickets.push_back(h.session->submit(command::Control{key(i)}));
    if (i == 20) tickets.push_back(h.session->submit(command::Chat{"in between"}));
  }
  tickets.push_back(h.session->submit(command::Control{net::SelectMonitor{1}}));

  h.run([&]() -> asio::awaitable<void> {
    for (std::uint32_t i = 0; i < 40; ++i) {
      net::ControlMsg msg = co_await h.host->read_control();
      // Control messages are numbered from 1, so key i carries seq i + 1.
      EXPECT_EQ(msg.seq, i + 1);
      EXPECT_EQ(msg.body, key(i));
      if (i == 20) {
        OpenedFrame chat = co_await h.host->read_of(MessageType::Chat);
        EXPECT_EQ(net::decode_chat_msg(chat.payload())->text, "in between");
      }
    }
    net::ControlMsg last = co_await h.host->read_control();
    // Forty keys plus the monitor selection give 41, because the chat line took no number.
    EXPECT_EQ(last.seq, 41u) << "a chat line takes no sequence number";
    EXPECT_EQ(last.body, net::ControlMsg::Body(net::SelectMonitor{1}));
    for (auto& t : tickets) {
      auto outcome = co_await t.wait();
      EXPECT_TRUE(outcome.has_value());
    }
  }());
}

TEST(ViewerSession, ChatLineAndItsEchoCarryOneIdAndTime) {
  Harness h;
  h.run(next_event(h.events));  // Authenticated
  // The timestamp put on the line must not be earlier than this.
  const std::uint64_t before = now_millis();
  // An empty line is sent and echoed like any other.
  for (std::string text : {"hello there", ""}) {
    ASSERT_EQ(h.command(command::Chat{text}), "");
    auto wire = h.run([&]() -> asio::awaitable<net::ChatMsg> {
      OpenedFrame f = co_await h.host->read_of(MessageType::Chat);
      co_return *net::decode_chat_msg(f.payload());
    }());
    auto echo = h.next();
    ASSERT_TRUE(std::holds_alternative<event::Chat>(echo));
    const ChatMessage& line = std::get<event::Chat>(echo).message;
    EXPECT_TRUE(line.from_me);
    EXPECT_EQ(line.text, text);
    EXPECT_EQ(line.id, wire.id);
    EXPECT_EQ(line.ts, wire.ts);
    EXPECT_FALSE(wire.typing);
    // The id is derived from the timestamp through chat_id, which is why the echo and the wire
    // share both.
    EXPECT_EQ(wire.id, chat_id(static_cast<std::uint64_t>(wire.ts)));
    EXPECT_GE(static_cast<std::uint64_t>(wire.ts), before);
  }
}

TEST(ViewerSession, DisconnectTellsTheHostThenClosesAndLaterCommandsFail) {
  Harness h;
  h.run(next_event(h.events));
  h.session->submit(command::Control{key(4)});
  h.session->submit(command::Control{net::Quality{3}});
  auto bye = h.session->submit(command::Disconnect{});
  auto info = h.run([&]() -> asio::awaitable<net::CloseInfo> {
    co_await h.host->read_control();
    co_await h.host->read_control();
    net::ControlMsg end = co_await h.host->read_control();
    // Two controls took seq 1 and 2, so the SessionEnd sent for the disconnect is numbered as the
    // third control message.
    EXPECT_EQ(end.seq, 3u);
    EXPECT_EQ(end.body, net::ControlMsg::Body(net::SessionEnd{"viewer disconnected"}));
    auto outcome = co_await bye.wait();
    EXPECT_TRUE(outcome.has_value());
    co_return co_await h.host->conn->closed();
  }());
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.code, 0u);
  EXPECT_EQ(info.reason, "bye");

  auto ended = h.next();
  ASSERT_TRUE(std::holds_alternative<event::Ended>(ended));
  // Even though the viewer closed the link itself, its event stream still ends with a "link lost:
  // " reason.
  EXPECT_TRUE(std::get<event::Ended>(ended).reason.starts_with("link lost: ")) << std::get<event::Ended>(ended).reason;

  const std::string late = h.command(command::Control{key(5)});
  EXPECT_TRUE(late.starts_with("secure channel error: ")) << late;
  EXPECT_NE(h.command(command::Chat{"too late"}), "");
  // A second disconnect on a closed session succeeds rather than failing like other commands.
  EXPECT_EQ(h.command(command::Disconnect{}), "") << "disconnecting twice is fine";
}

TEST(ViewerSession, ReleasingTheSessionEndsItAfterItsQueuedCommands) {
  Harness h;
  h.session->submit(command::Control{key(9)});
  // Dropping the harness's reference without a Disconnect: the queued key must still go out before
  // the viewer closes with "session ended".
  h.session.reset();  // the application let go without disconnecting
  auto info = h.run([&]() -> asio::awaitable<net::CloseInfo> {
    net::ControlMsg last = co_await h.host->read_control();
    EXPECT_EQ(last.body, key(9));
    co_return co_await h.host->conn->closed();
  }());
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.reason, "session ended");
  // The event stream still tells why.
  SessionEvent e = h.run(next_event(h.events));
  while (!std::holds_alternative<event::Ended>(e)) e = h.run(next_event(h.events));
}

TEST(ViewerSession, DisconnectDeliversEverythingSentBeforeItThenCloses) {
  Harness h;
  h.run(next_event(h.events));
  // The host's end hears nothing for a moment (a burst of loss) while the
  // viewer sends and disconnects: longer than any short pause, far shorter
  // than the end wait. The host reads nothing before the disconnect is done.
  h.host->host_endpoint->drop_all_datagrams_for_testing(true);
  const std::string line(200'000, 'c');
  for (int i = 0; i < 3; ++i) h.session->submit(command::Chat{line});
  auto bye = h.session->submit(command::Disconnect{});
  asio::steady_timer calm(h.io, 300ms);
  calm.async_wait([&](std::error_code) { h.host->host_endpoint->drop_all_datagrams_for_testing(false); });
  // The disconnect reports success even though the loss lasts 300 ms; the host then reads every
  // line and the SessionEnd before the close.
  ASSERT_EQ(h.run(Harness::outcome_text(bye.wait())), "");
  auto info = h.run([&]() -> asio::awaitable<net::CloseInfo> {
    for (int i = 0; i < 3; ++i) {
      OpenedFrame f = co_await h.host->read_of(MessageType::Chat);
      EXPECT_EQ(net::decode_chat_msg(f.payload())->text.size(), line.size()) << i;
    }
    net::ControlMsg end = co_await h.host->read_control();
    EXPECT_EQ(end.body, net::ControlMsg::Body(net::SessionEnd{"viewer disconnected"}));
    co_return co_await h.host->conn->closed();
  }());
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.reason, "bye");
}

TEST(ViewerSession, AFileBeingPreparedHoldsUpNoOtherCommand) {
  Harness h;
  h.run(next_event(h.events));
  testing::write_file(h.dir / "big.bin", std::string(2'000'000, 'b'));
  // Holds the blocking pool so the file cannot be hashed; the chat and key must still reach the
  // host, which shows that preparing a file does not hold up later commands.
  testing::BlockingPoolHold pool;  // the file cannot be hashed until released
  auto file = h.session->submit(command::SendFile{(h.dir / "big.bin").string()});
  h.session->submit(command::Chat{"still here"});
  h.session->submit(command::Control{key(7)});
  h.run([&]() -> asio::awaitable<void> {
    OpenedFrame chat = co_await h.host->read_of(MessageType::Chat);
    EXPECT_EQ(net::decode_chat_msg(chat.payload())->text, "still here");
    net::ControlMsg input = co_await h.host->read_control();
    EXPECT_EQ(input.body, key(7));
  }());
  pool.release();
  // Once the pool is released the held send finishes, and its ticket reports success.
  EXPECT_EQ(h.run(Harness::outcome_text(file.wait())), "");
  auto offer = h.run(h.host->read_file_msg());
  EXPECT_EQ(std::get<net::FileOffer>(offer.body).name, "big.bin");
  // The whole file, so that no read of it is left on the blocking pool when
  // the harness goes.
  h.run([&]() -> asio::awaitable<void> {
    // Reads file messages until FileDone.
    while (!std::holds_alternative<net::FileDone>((co_await h.host->read_file_msg()).body)) {
    }
  }());
}

TEST(ViewerSession, TheHostsRefusalFailsTheFileItNames) {
  Harness h;
  h.run(next_event(h.events));
  testing::write_file(h.dir / "plan.pdf", std::string(1000, 'p'));
  // The command finishes before the host has answered, so success here means the file was sent,
  // not accepted.
  ASSERT_EQ(h.command(command::SendFile{(h.dir / "plan.pdf").string()}), "");
  // The whole file is on the wire before the refusal comes back.
  const std::string id = h.run([&]() -> asio::awaitable<std::string> {
    std::string offered;
    for (;;) {
      net::FileMsg m = co_await h.host->read_file_msg();
      // The transfer id comes from the offer, and the refusal names that id.
      if (auto* offer = std::get_if<net::FileOffer>(&m.body)) offered = offer->transfer_id;
      if (std::holds_alternative<net::FileDone>(m.body)) break;
    }
    std::vector<Sealed> refusal{ScriptedHost::file_msg(net::FileError{offered, std::string(kFilesNotPermitted)})};
    co_await h.host->write(std::move(refusal));
    co_return offered;
  }());
  SessionEvent e = h.next();
  while (std::holds_alternative<event::FileProgress>(e)) e = h.next();
  ASSERT_TRUE(std::holds_alternative<event::FileFailed>(e)) << debug_string(e);
  const auto& failed = std::get<event::FileFailed>(e);
  EXPECT_EQ(failed.transfer_id, id);
  EXPECT_EQ(failed.name, "plan.pdf");
  EXPECT_EQ(failed.error, kFilesNotPermitted);
  EXPECT_EQ(failed.direction, TransferDirection::Outgoing);

  // Said once more, it is still no news of a file coming in.
  std::vector<Sealed> again{ScriptedHost::file_msg(net::FileError{id, "still no"}),
                            ScriptedHost::chat_msg(net::ChatMsg{"h1", "after", 1, false})};
  h.run(h.host->write(std::move(again)));
  SessionEvent next = h.next();
  EXPECT_TRUE(std::holds_alternative<event::Chat>(next)) << debug_string(next);
}

TEST(ViewerControlReader, EndsTheSessionWithTheReasonItWasGiven) {
  enum class How { SessionEnd, EmptySessionEnd, FinishStream, CloseWithReason, CloseWithoutReason, Garbage };
  struct Case {
    How how;
    const char* ended;  // the Ended text, or its start for the garbage case
  };
  // Each way the host can end gives a fixed Ended reason; a SessionEnd's own text, even an empty
  // one, passes through unchanged.
  const Case cases[] = {
      {How::SessionEnd, "host went away"},
      {How::EmptySessionEnd, ""},
      {How::FinishStream, "host closed the control stream"},
      {How::CloseWithReason, "host ended session"},
      {How::CloseWithoutReason, "host closed the session"},
      {How::Garbage, "control loop error: protocol decode error: "},
  };
  for (const Case& c : cases) {
    Harness h;
    h.run(next_event(h.events));
    std::vector<Sealed> frames;
    switch (c.how) {
      case How::SessionEnd: frames.push_back(ScriptedHost::control_msg(net::SessionEnd{"host went away"})); break;
      case How::EmptySessionEnd: frames.push_back(ScriptedHost::control_msg(net::SessionEnd{})); break;
      // Three 0xff bytes sealed as a control frame, which the viewer cannot decode.
      case How::Garbage: frames.push_back(Sealed{MessageType::Control, net::Bytes{0xff, 0xff, 0xff}}); break;
      // The close cases act here and then write an empty frame list.
      case How::CloseWithReason: h.host->conn->close(0, "host ended session"); break;
      case How::CloseWithoutReason: h.host->conn->close(0, ""); break;
      case How::FinishStream: break;
    }
    h.run([&]() -> asio::awaitable<void> {
      if (c.how == How::FinishStream) {
        // Finishes the host's control stream without any message.
        co_await h.host->control.send->finish();
      } else {
        co_await h.host->write(std::move(frames));
      }
    }());
    auto e = h.next();
    ASSERT_TRUE(std::holds_alternative<event::Ended>(e)) << c.ended << ": " << debug_string(e);
    const std::string& reason = std::get<event::Ended>(e).reason;
    if (c.how == How::Garbage) {
      EXPECT_TRUE(reason.starts_with(c.ended)) << reason;
      // The session does not live on unseen: the link is closed.
      auto info = h.run(h.host->conn->closed());
      EXPECT_TRUE(info.by_peer);
      EXPECT_EQ(info.reason, "session ended");
    } else {
      EXPECT_EQ(reason, c.ended);
    }
  }
}

TEST(ViewerControlReader, ShowsChatFromTheHostButNotTypingNotices) {
  Harness h;
  h.run(next_event(h.events));
  // The first message is marked as typing and must give no event; the second's id and timestamp
  // must come through exactly as the host sent them.
  std::vector<Sealed> frames{ScriptedHost::chat_msg(net::ChatMsg{"h1", "...", 5, true}),
                             ScriptedHost::chat_msg(net::ChatMsg{"h18bcfe56800", "hi from the host", 1'700'000'000'000, false})};
  h.run(h.host->write(std::move(frames)));
  auto e = h.next();
  ASSERT_TRUE(std::holds_alternative<event::Chat>(e)) << debug_string(e);
  EXPECT_EQ(std::get<event::Chat>(e).message.id, "h18bcfe56800");
  EXPECT_EQ(std::get<event::Chat>(e).message.text, "hi from the host");
  EXPECT_EQ(std::get<event::Chat>(e).message.ts, 1'700'000'000'000);
  EXPECT_FALSE(std::get<event::Chat>(e).message.from_me);
}

// Writes the content to src.bin in the scratch folder and hashes it, so the offer has the real
// size and SHA-256. Each call overwrites src.bin.
net::FileOffer offer_for(const std::string& id, const std::string& name, const std::string& content,
                         const std::filesystem::path& scratch) {
  testing::write_file(scratch / "src.bin", content);
  auto digest = files::hash_file(scratch / "src.bin");
  return net::FileOffer{id, name, content.size(), net::Bytes(digest->sha256.begin(), digest->sha256.end())};
}

// The bytes of s from `from` to `from + len`; the caller keeps the range inside s.
net::Bytes bytes_of(const std::string& s, std::size_t from, std::size_t len) {
  return net::Bytes(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(from + len));
}

TEST(ViewerControlReader, StoresFilesFromTheHostWithoutReplacingAnything) {
  Harness h;
  h.run(next_event(h.events));
  std::string content(300'000, 'x');
  // Every seventh byte is set from its index, so a chunk stored at the wrong offset would change
  // the stored content.
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i);
  const auto offer = offer_for("t1", "report.txt", content, h.dir.path());

  // The same transfer is sent twice; the second copy is stored as "report (1).txt" rather than
  // replacing the first.
  for (const char* stored : {"report.txt", "report (1).txt"}) {
    std::vector<Sealed> frames{
        ScriptedHost::file_msg(net::FileChunk{"t1", 0, net::Bytes{1}}),  // before any offer: ignored
        ScriptedHost::file_msg(offer),
        ScriptedHost::file_msg(net::FileChunk{"t1", 0, bytes_of(content, 0, 262'144)}),
        ScriptedHost::file_msg(net::FileChunk{"t1", 262'144, bytes_of(content, 262'144, 300'000 - 262'144)}),
        ScriptedHost::file_msg(net::FileDone{"t1"}),
    };
    h.run(h.host->write(std::move(frames)));
    std::vector<std::uint64_t> progress;
    for (int i = 0; i < 3; ++i) {
      auto e = h.next();
      ASSERT_TRUE(std::holds_alternative<event::FileProgress>(e)) << debug_string(e);
      const auto& p = std::get<event::FileProgress>(e);
      EXPECT_EQ(p.direction, TransferDirection::Incoming);
      EXPECT_EQ(p.total, 300'000u);
      EXPECT_EQ(p.transfer_id, "t1");
      progress.push_back(p.bytes);
    }
    // One progress event on the offer (0), one after the 262,144-byte chunk, and one after the
    // remaining 37,856 bytes (300,000).
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{0, 262'144, 300'000}));
    auto done = h.next();
    ASSERT_TRUE(std::holds_alternative<event::FileDone>(done)) << debug_string(done);
    EXPECT_EQ(std::get<event::FileDone>(done).path, (h.downloads() / stored).string());
    EXPECT_EQ(std::get<event::FileDone>(done).direction, TransferDirection::Incoming);
    EXPECT_EQ(testing::read_file(h.downloads() / stored), content);
    // The host hears that the whole file is stored.
    EXPECT_EQ(h.run(h.host->read_file_msg()).body, net::FileMsg::Body(net::FileAccept{"t1", 300'000}));
  }
  // No partial file is left behind once the transfers finish.
  EXPECT_FALSE(std::filesystem::exists(h.downloads() / "report.txt.part"));
}

TEST(ViewerControlReader, ReportsEveryBrokenTransferAndKeepsReading) {
  Harness h;
  h.run(next_event(h.events));
  const std::string content = "twelve bytes";
  auto offer = offer_for("good", "a.txt", content, h.dir.path());
  auto corrupt = offer;
  corrupt.transfer_id = "bad";
  corrupt.name = "b.txt";
  // Skips progress events and returns the next FileFailed; any other event is reported as a
  // failure and an empty FileFailed is returned.
  auto failed = [&]() {
    for (;;) {
      auto e = h.next();
      if (std::holds_alternative<event::FileProgress>(e)) continue;
      EXPECT_TRUE(std::holds_alternative<event::FileFailed>(e)) << debug_string(e);
      if (!std::holds_alternative<event::FileFailed>(e)) return event::FileFailed{};
      EXPECT_EQ(std::get<event::FileFailed>(e).direction, TransferDirection::Incoming);
      return std::get<event::FileFailed>(e);
    }
  };

  // Content that does not match the offered digest.
  std::vector<Sealed> frames{ScriptedHost::file_msg(corrupt),
                             ScriptedHost::file_msg(net::FileChunk{"bad", 0, net::Bytes(12, 'z')}),
                             ScriptedHost::file_msg(net::FileDone{"bad"})};
  h.run(h.host->write(std::move(frames)));
  auto f1 = failed();
  EXPECT_EQ(f1.transfer_id, "bad");
  EXPECT_EQ(f1.error, "file finish error: sha256 mismatch: transfer is corrupt or incomplete");

  // A chunk of another transfer.
  frames = {ScriptedHost::file_msg(offer), ScriptedHost::file_msg(net::FileChunk{"other", 0, net::Bytes(4, 'z')})};
  h.run(h.host->write(std::move(frames)));
  EXPECT_EQ(failed().error, "file chunk error: chunk transfer_id other does not match good");

  // A name that cannot be stored, and the sender giving up.
  net::FileOffer nameless = offer;
  nameless.name = "..";
  // ".." is refused as having no name; the FileError that follows comes when no transfer is
  // current, so it is reported with an empty id.
  frames = {ScriptedHost::file_msg(nameless), ScriptedHost::file_msg(net::FileError{"whatever", "disk full"})};
  h.run(h.host->write(std::move(frames)));
  EXPECT_EQ(failed().error, "file offer rejected: offer had no file name");
  auto f4 = failed();
  EXPECT_EQ(f4.error, "peer file error: disk full");
  EXPECT_EQ(f4.transfer_id, "") << "no transfer was current";

  // A hostile path stays inside the download folder, and the reader still works.
  net::FileOffer sneaky = offer;
  // Only the last part of the name is kept, so the file lands in the download folder as
  // escaped.txt.
  sneaky.name = "../../escaped.txt";
  frames = {ScriptedHost::file_msg(sneaky), ScriptedHost::file_msg(net::FileError{"unrelated", "gone"}),
            ScriptedHost::file_msg(net::FileChunk{"good", 0, bytes_of(content, 0, content.size())}),
            ScriptedHost::file_msg(net::FileDone{"good"})};
  h.run(h.host->write(std::move(frames)));
  // An error about another transfer leaves the file being received alone.
  auto f5 = failed();
  EXPECT_EQ(f5.transfer_id, "unrelated");
  EXPECT_EQ(f5.error, "peer file error: gone");
  for (;;) {
    auto e = h.next();
    if (std::holds_alternative<event::FileProgress>(e)) continue;
    ASSERT_TRUE(std::holds_alternative<event::FileDone>(e)) << debug_string(e);
    EXPECT_EQ(std::get<event::FileDone>(e).path, (h.downloads() / "escaped.txt").string());
    break;
  }
  EXPECT_FALSE(std::filesystem::exists(h.dir / "escaped.txt"));

  // The host heard of every file's fate, in order.
  const std::vector<net::FileMsg::Body> answers{
      net::FileError{"bad", "sha256 mismatch: transfer is corrupt or incomplete"},
      net::FileError{"good", "chunk transfer_id other does not match good"},
      net::FileError{"good", "offer had no file name"},
      net::FileAccept{"good", content.size()},
  };
  for (const auto& answer : answers) EXPECT_EQ(h.run(h.host->read_file_msg()).body, answer);
}

TEST(ViewerVideoReader, DecodesFramesAndSkipsStreamsThatAreNotVideo) {
  Harness h;
  h.run(next_event(h.events));
  net::Bytes stray = net::encode_chat_msg(net::ChatMsg{"1", "not video", 1, false});
  auto unknown_codec = testing::passthrough_frame(2, 1, {5, 6, 7, 8}, 2);
  unknown_codec.codec = 7;  // unknown codecs are read as passthrough
  std::vector<net::Bytes> streams{
      seal_wire_frame(*h.host->send, MessageType::Chat, stray),
      h.host->video(testing::passthrough_frame(4, 2, {10, 20, 30, 40}, 0)),
      h.host->video(testing::passthrough_frame(2, 3, {1, 2, 3, 4}, 1)),  // a new size: a new decoder
      h.host->video(unknown_codec),
  };
  h.run(h.host->unis(std::move(streams)));
  struct Want {
    std::uint32_t w, h;
    std::array<std::uint8_t, 4> rgba;
  };
  // Each expected last pixel is the frame's input bytes with the first and third swapped, so {10,
  // 20, 30, 40} gives {30, 20, 10, 40}.
  for (const Want& want : {Want{4, 2, {30, 20, 10, 40}}, Want{2, 3, {3, 2, 1, 4}}, Want{2, 1, {7, 6, 5, 8}}}) {
    auto e = h.next();
    ASSERT_TRUE(std::holds_alternative<event::VideoFrame>(e)) << debug_string(e);
    const DecodedFrame& f = std::get<event::VideoFrame>(e).frame;
    EXPECT_EQ(f.width, want.w);
    EXPECT_EQ(f.height, want.h);
    // Four bytes per pixel for the full width times height.
    ASSERT_EQ(f.rgba.size(), std::size_t{want.w} * want.h * 4);
    EXPECT_TRUE(std::equal(want.rgba.begin(), want.rgba.end(), f.rgba.end() - 4));
  }
}

TEST(ViewerVideoReader, GivesUpLoudlyOnABrokenStream) {
  struct Case {
    const char* what;
    std::function<net::Bytes(CipherState&)> stream;
    const char* error;
  };
  // A four-byte length prefix, least significant byte first.
  auto length = [](std::uint32_t n) {
    return net::Bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
                      static_cast<std::uint8_t>(n >> 24)};
  };
  // Each stream breaks one rule of a unidirectional video stream, and the error text must start
  // with the given prefix.
  const Case cases[] = {
      {"too large", [&](CipherState&) { return length(67'108'865); },
       "video stopped: secure channel error: uni frame too large: 67108865"},
      {"trailing bytes",
       [](CipherState& s) {
         net::Bytes payload = net::encode_video_frame(testing::passthrough_frame(1, 1, {1, 2, 3, 4}));
         net::Bytes b = seal_wire_frame(s, MessageType::Video, payload);
         b.push_back(0);
         return b;
       },
       "video stopped: secure channel error: trailing bytes after uni frame"},
      {"cut short", [&](CipherState&) { auto b = length(100); b.push_back(1); return b; },
       "video stopped: session stream closed"},
      {"not a VideoFrame",
       [](CipherState& s) {
         net::Bytes junk{0xff, 0xff, 0xff};
         return seal_wire_frame(s, MessageType::Video, junk);
       },
       "video stopped: protocol decode error: "},
      {"sealed under another key",
       [](CipherState&) {
         // Sealed with a cipher on the test's viewer-to-host key rather than the host's send
         // state, so opening it fails.
         CipherState other(testing::kViewerToHost);
         net::Bytes payload{1};
         return seal_wire_frame(other, MessageType::Video, payload);
       },
       "video stopped: secure channel error: AEAD operation failed"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.run(next_event(h.events));
    std::vector<net::Bytes> streams{c.stream(*h.host->send)};
    h.run(h.host->unis(std::move(streams)));
    auto e = h.next();
    // A broken video stream is reported as an Error event.
    ASSERT_TRUE(std::holds_alternative<event::Error>(e)) << c.what << ": " << debug_string(e);
    EXPECT_TRUE(std::get<event::Error>(e).text.starts_with(c.error)) << c.what << ": " << std::get<event::Error>(e).text;
  }
}

TEST(ViewerVideoReader, DropsFramesWhileTheApplicationIsBehindButNothingElse) {
  Harness h;
  constexpr int kFrames = 300;
  std::vector<net::Bytes> streams;
  for (int i = 0; i < kFrames; ++i) streams.push_back(h.host->video(testing::passthrough_frame(1, 1, {0, 0, 0, 0}, i)));
  h.run(h.host->unis(std::move(streams)));
  std::vector<Sealed> line{ScriptedHost::chat_msg(net::ChatMsg{"h1", "after the flood", 1, false})};
  h.run(h.host->write(std::move(line)));
  // Nobody has read an event yet: the chat line waits for room, frames do not.
  settle(h.io, 300ms);
  EXPECT_EQ(h.events.size(), kEventChannelCapacity);
  int frames = 0;
  bool chat = false;
  while (!chat) {
    auto e = h.run(next_event(h.events));
    if (std::holds_alternative<event::VideoFrame>(e)) ++frames;
    chat = std::holds_alternative<event::Chat>(e);
  }
  EXPECT_GT(frames, 0);
  // At least one frame got through, and some of the 300 were dropped.
  EXPECT_LT(frames, kFrames) << "some frames must have been dropped";
}

TEST(ViewerStats, ReportsLatencyFromPongsAndTheVideoRate) {
  ViewerOptions options = quiet();
  options.stats_period = 100ms;
  Harness h(options);
  h.run(next_event(h.events));

  auto stats = [&]() {
    for (;;) {
      auto e = h.run(next_event(h.events));
      if (auto* s = std::get_if<event::Stats>(&e)) return s->stats;
    }
  };
  // The first report comes at once, before any Pong or frame.
  SessionStats first = stats();
  // The first report comes before any Pong or frame, so every value is zero.
  EXPECT_EQ(first.latency_ms, 0u);
  EXPECT_EQ(first.fps, 0.0f);
  EXPECT_EQ(first.bitrate_kbps, 0u);

  // The host answers a ping as if it had taken 1.5 s, and sends a frame.
  auto ping = h.run([&]() -> asio::awaitable<net::ControlMsg> {
    OpenedFrame f = co_await h.host->read();
    co_return *net::decode_control_msg(f.payload());
  }());
  ASSERT_TRUE(std::holds_alternative<net::Ping>(ping.body));
  // The ping carries sequence number 0, unlike commands, which are numbered from 1.
  EXPECT_EQ(ping.seq, 0u);
  const std::uint64_t t = std::get<net::Ping>(ping.body).t;
  // Echoing a time 1500 ms earlier makes the measured latency at least 1500; the 5000 upper bound
  // leaves room for scheduling.
  std::vector<Sealed> pong{ScriptedHost::control_msg(net::Pong{t - 1500})};
  h.run(h.host->write(std::move(pong)));
  std::vector<net::Bytes> frame{h.host->video(testing::passthrough_frame(16, 16, {1, 1, 1, 1}))};
  h.run(h.host->unis(std::move(frame)));
  SessionStats later{};
  // Latency and rate can first show up in different reports, so up to 50 reports are read until
  // both have been seen.
  for (int i = 0; i < 50 && (later.latency_ms == 0 || later.bitrate_kbps == 0); ++i) {
    SessionStats s = stats();
    if (s.latency_ms) later.latency_ms = s.latency_ms;
    if (s.bitrate_kbps) {
      later.bitrate_kbps = s.bitrate_kbps;
      later.fps = s.fps;
    }
  }
  EXPECT_GE(later.latency_ms, 1500u);
  EXPECT_LT(later.latency_ms, 5000u);
  EXPECT_GT(later.bitrate_kbps, 0u);
  EXPECT_GT(later.fps, 0.0f);
}

TEST(ViewerStats, LatencyAndRateArithmetic) {
  // The latency is the first value minus the second, so 1000 and 400 give 600. An echo later than
  // the first value gives 0, and a result too large for 32 bits is capped at 4,294,967,295.
  EXPECT_EQ(latency_of(1000, 400), 600u);
  EXPECT_EQ(latency_of(1000, 1000), 0u);
  EXPECT_EQ(latency_of(1000, 5000), 0u) << "an echo from the future";
  EXPECT_EQ(latency_of(10'000'000'000, 0), 4'294'967'295u);
  EXPECT_EQ(kbps_of(0, 0.001f), 0u);
  // The numbers fit bytes over seconds: 250,000 × 8 / 2.0 / 1000 = 1000. Zero bytes give 0, and an
  // overflowing rate is capped at 4,294,967,295.
  EXPECT_EQ(kbps_of(250'000, 2.0f), 1000u);
  EXPECT_EQ(kbps_of(~std::uint64_t{0}, 0.001f), 4'294'967'295u);
}

}  // namespace
}  // namespace zelk::core
