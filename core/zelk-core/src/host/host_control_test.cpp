// The host's control reader, fed sealed frames over an in-memory control
// stream by a test playing the viewer.

#include "host/host_control.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine_test_support.hpp"
#include "host/host_test_support.hpp"
#include "zelk/base/testing/log_capture.hpp"
#include "file_send.hpp"
#include "zelk/files/file_digest.hpp"
#include "zelk/wire/session_msg.hpp"
#include "zelk/net/testing/memory_stream.hpp"
#include "zelk/base/testing/run_within.hpp"

namespace zelk::core {
namespace {

using namespace std::chrono_literals;
using zelk::testing::run_within;
using testing::next_event;

// Every permission granted; tests copy this and switch off one field.
constexpr net::Permissions kAll{true, true, true, true, true};

// A key with every byte equal to b; 1 keys viewer-to-host frames and 2 host-to-viewer frames,
// matching the cipher states at the bottom of ReaderRig.
crypto::Key session_key_of(std::uint8_t b) {
  crypto::Key k;
  k.fill(b);
  return k;
}

// The reader with the test on the viewer's end of both directions.
class ReaderRig {
 public:
  // Without a sink factory the test media's sink is used. HOME points at a scratch directory,
  // which is why received files are looked for under home/Downloads/ZelkApp.
  explicit ReaderRig(net::Permissions granted, InputSinkFactory sink = {}) {
    auto [tx, rx] = make_event_channel();
    events = std::move(rx);
    ControlReader reader{
        .recv = to_host_.reader(),
        .recv_cipher = new_cipher_state(session_key_of(1)),
        .events = tx,
        .writer = std::make_shared<ControlWriter>(to_viewer_.writer(), new_cipher_state(session_key_of(2))),
        .cells = cells,
        .granted = granted,
        .input_sink = sink ? sink : media.factory().input_sink,
        .env = testing::env_of({{"HOME", home.path().string()}}),
        .input_observer = [this] { return observer; },
    };
    // Only starts when the io_context runs, which run_within and settle do; the lambda stores the
    // reader's result in end.
    asio::co_spawn(io, run_host_control_reader(std::move(reader)),
                   [this](std::exception_ptr, zelk::Result<std::string> r) { end = std::move(r); });
  }

  // Seals with send_ (key 1) so the reader's recv_cipher can open the frame; fails the test if
  // sending takes over 2 s.
  void send(MessageType type, const net::Bytes& payload) {
    auto sent = run_within(io, send_sealed(*out_, *send_, type, payload), 2s);
    ASSERT_TRUE(sent.has_value());
  }
  // The sequence defaults to 7; the ping test passes 41 to show the pong does not echo it.
  void control(net::ControlMsg::Body body, std::uint64_t seq = 7) {
    send(MessageType::Control, net::encode_control_msg(net::ControlMsg{seq, std::move(body)}));
  }
  void file(net::FileMsg::Body body) { send(MessageType::File, net::encode_file_msg(net::FileMsg{std::move(body)})); }

  // The host's next control message to the viewer.
  net::ControlMsg reply() {
    // Opens with recv_ (key 2), the key the host's ControlWriter seals with; throws on timeout, on
    // the stream's end or on an undecodable payload.
    auto frame = run_within(io, recv_sealed(*in_, *recv_), 2s);
    if (!frame || !*frame) throw std::runtime_error("no reply from the host");
    auto msg = net::decode_control_msg((*frame)->payload());
    if (!msg) throw std::runtime_error("undecodable reply");
    return *msg;
  }
  // The host's next file message to the viewer.
  net::FileMsg file_reply() {
    auto frame = run_within(io, recv_sealed(*in_, *recv_), 2s);
    // Unlike reply, also requires a File frame, so a pong arriving first counts as no file
    // message.
    if (!frame || !*frame || (*frame)->type() != MessageType::File) throw std::runtime_error("no file message");
    auto msg = net::decode_file_msg((*frame)->payload());
    if (!msg) throw std::runtime_error("undecodable file message");
    return *msg;
  }
  // Everything sent before has been handled once the pong comes back.
  void sync() {
    control(net::Ping{99});
    EXPECT_EQ(std::get<net::Pong>(reply().body).t, 99u);
  }
  // next_event waits up to 2 s; run_within bounds the whole wait at 3 s.
  SessionEvent event() { return run_within(io, next_event(events, 2s), 3s); }
  // The reader's end, once it came.
  const zelk::Result<std::string>& finish() {
    // Runs the io_context for 50 ms so a reader that is about to end gets to store its result.
    zelk::testing::settle(io, 50ms);
    if (!end) throw std::runtime_error("the reader did not end");
    return *end;
  }
  // Finishes the viewer-to-host stream, which the reader reports as "peer closed the control
  // stream".
  void close_stream() { run_within(io, out_->finish(), 1s); }

  asio::io_context io;
  testing::ScratchDir home;
  testing::TestMedia media;
  std::shared_ptr<HostSessionCells> cells = std::make_shared<HostSessionCells>();
  std::shared_ptr<InputObserver> observer;
  EventReceiver events;
  std::optional<zelk::Result<std::string>> end;

 private:
  // Declared after io, so constructed after it and destroyed before it; out_ and in_ below rely on
  // these pipes already existing.
  net::testing::MemoryPipe to_host_{io.get_executor()};
  net::testing::MemoryPipe to_viewer_{io.get_executor()};
  std::unique_ptr<net::SendStream> out_ = to_host_.writer();
  std::unique_ptr<net::RecvStream> in_ = to_viewer_.reader();
  std::shared_ptr<CipherState> send_ = new_cipher_state(session_key_of(1));
  std::shared_ptr<CipherState> recv_ = new_cipher_state(session_key_of(2));
};

TEST(HostControlReader, InputReachesTheSinkInOrderOnTheWatchedMonitorOnlyWithControl) {
  const std::vector<net::InputEvent> sent{
      {net::MouseMove{0.5, 0.25}},
      {net::MouseButton{0, true, 0.5, 0.25}},
      {net::KeyEvent{4, true, 1}},
      {net::MouseScroll{0, -2}},
  };
  // One rig per case so the second case starts with an empty sink record.
  for (bool control : {true, false}) {
    SCOPED_TRACE(control);
    net::Permissions granted = kAll;
    granted.control = control;
    ReaderRig rig(granted);
    std::vector<net::InputEvent> observed;
    // Set after the rig is built; this still works because the reader's observer lookup reads
    // rig.observer at each event.
    rig.observer = std::make_shared<InputObserver>([&](const net::InputEvent& e) { observed.push_back(e); });
    // The second monitor of a side-by-side pair is on screen.
    rig.cells->origin_x = 1920;
    rig.cells->origin_y = 0;
    rig.cells->frame_width = 1280;
    rig.cells->frame_height = 720;
    for (const auto& e : sent) rig.control(e);
    rig.sync();

    // The sink's record is read under its own mutex.
    std::lock_guard lock(rig.media.input->mu);
    const auto& got = rig.media.input->events;
    if (!control) {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(observed.empty());
      continue;
    }
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].first, sent[i]);
      EXPECT_EQ(got[i].second.x, 1920);
      EXPECT_EQ(got[i].second.y, 0);
      EXPECT_EQ(got[i].second.width, 1280u);
      EXPECT_EQ(got[i].second.height, 720u);
    }
    // The observer saw the same events in the same order as the sink.
    EXPECT_EQ(observed, sent);
  }
}

TEST(HostControlReader, QualityPresetsAndMonitorChoiceGoToTheSessionCells) {
  const std::vector<std::pair<std::int32_t, std::uint32_t>> presets{
      {1, 1'500'000}, {2, 4'000'000}, {3, 10'000'000}, {0, 4'000'000}, {7, 4'000'000}, {-1, 4'000'000}};
  ReaderRig rig(kAll);
  for (const auto& [preset, bitrate] : presets) {
    SCOPED_TRACE(preset);
    // Reset to a value no preset gives, so each case proves a fresh store.
    rig.cells->target_bitrate = 123;
    rig.control(net::Quality{preset});
    rig.sync();
    EXPECT_EQ(rig.cells->target_bitrate.load(), bitrate);
    // The video task takes the request and re-seeds its controller with it.
    EXPECT_EQ(rig.cells->quality_request.exchange(0), bitrate);
  }
  rig.control(net::SelectMonitor{5});
  rig.sync();
  EXPECT_EQ(rig.cells->selected_monitor.load(), 5u);
}

TEST(HostControlReader, APingIsAnsweredWithItsTimeUnderSequenceZero) {
  ReaderRig rig(kAll);
  rig.control(net::Ping{123}, 41);
  const net::ControlMsg pong = rig.reply();
  EXPECT_EQ(pong.seq, 0u);
  EXPECT_EQ(std::get<net::Pong>(pong.body).t, 123u);
}

TEST(HostControlReader, ChatLinesBecomeEventsAndTypingNoticesDoNot) {
  ReaderRig rig(kAll);
  // The typing notice goes first; the only event that follows is the line, so its fields are
  // checked on the first event.
  rig.send(MessageType::Chat, net::encode_chat_msg(net::ChatMsg{"18c1", "typing...", 5, true}));
  rig.send(MessageType::Chat, net::encode_chat_msg(net::ChatMsg{"18c2", "hello", 6, false}));
  const auto chat = std::get<event::Chat>(rig.event()).message;
  EXPECT_EQ(chat.id, "18c2");
  EXPECT_EQ(chat.text, "hello");
  EXPECT_EQ(chat.ts, 6);
  EXPECT_FALSE(chat.from_me);
}

TEST(HostControlReader, FilesArriveOnlyWithTheFilesPermission) {
  testing::ScratchDir src;
  // 300,000 bytes, sent as a 200,000-byte chunk and a 100,000-byte chunk, offered with the SHA-256
  // of the file on disk.
  const std::string content(300'000, 'z');
  testing::write_file(src / "notes.txt", content);
  const auto digest = files::hash_file(src / "notes.txt");
  ASSERT_TRUE(digest.has_value());
  const net::FileOffer offer{"abc123", "notes.txt", content.size(), net::Bytes(digest->sha256.begin(), digest->sha256.end())};
  auto send_file = [&](ReaderRig& rig) {
    rig.file(offer);
    rig.file(net::FileChunk{"abc123", 0, net::Bytes(content.begin(), content.begin() + 200'000)});
    rig.file(net::FileChunk{"abc123", 200'000, net::Bytes(content.begin() + 200'000, content.end())});
    rig.file(net::FileDone{"abc123"});
  };

  // The refused case runs first, each case with its own rig and home.
  for (bool files : {false, true}) {
    SCOPED_TRACE(files);
    net::Permissions granted = kAll;
    granted.files = files;
    ReaderRig rig(granted);
    // Started after the rig, so only the log lines this case produces are counted.
    log::testing::LogCapture logs;
    send_file(rig);
    const auto target = rig.home / "Downloads/ZelkApp/notes.txt";
    if (!files) {
      // Refused out loud, once, naming the transfer, so that the viewer does
      // not report the file as delivered; nothing reaches the disk.
      const auto refusal = rig.file_reply();
      const auto* error = std::get_if<net::FileError>(&refusal.body);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->transfer_id, "abc123");
      EXPECT_EQ(error->error, kFilesNotPermitted);
      rig.sync();  // the pong is next: the chunks and the done drew no answer
      EXPECT_EQ(rig.events.size(), 0u);
      EXPECT_FALSE(std::filesystem::exists(target));
      EXPECT_FALSE(std::filesystem::exists(rig.home / "Downloads/ZelkApp/notes.txt.part"));
      continue;
    }
    // The viewer hears that the whole file is stored.
    EXPECT_EQ(rig.file_reply().body, net::FileMsg::Body(net::FileAccept{"abc123", content.size()}));
    std::vector<std::uint64_t> progress;
    for (int i = 0; i < 3; ++i) progress.push_back(std::get<event::FileProgress>(rig.event()).bytes);
    // One progress event for the offer at 0 and one after each chunk: 200,000, then 300,000.
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{0, 200'000, 300'000}));
    const auto done = std::get<event::FileDone>(rig.event());
    EXPECT_EQ(done.direction, TransferDirection::Incoming);
    EXPECT_EQ(done.path, target.string());
    EXPECT_EQ(testing::read_file(target), content);
    EXPECT_EQ(logs.count("INFO zelk_core::host: receiving file name=notes.txt size=300000"), 1) << logs.text();
    EXPECT_EQ(logs.count("INFO zelk_core::host: file received path=" + target.string()), 1) << logs.text();
  }
}

TEST(HostControlReader, AFileInManyChunksIsStoredOnlyOnceItsDigestChecks) {
  // The chunks are written on one thread of the pool while the ones in order
  // are hashed on another; chunks out of order have the file hashed again at
  // the end; a changed byte anywhere leaves nothing stored.
  std::string content(1'000'000, '\0');
  // Each byte is i * 7 + i / 5000 truncated to char, so no two chunks hold the same bytes.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 5000);
  testing::ScratchDir src;
  testing::write_file(src / "big.bin", content);
  const auto digest = files::hash_file(src / "big.bin");
  ASSERT_TRUE(digest.has_value());
  // 1,000,000 bytes in 90,000-byte chunks make 12 chunks, the last one 10,000 bytes from offset
  // 990,000.
  constexpr std::size_t kChunk = 90'000;
  struct Case {
    const char* name;
    std::vector<std::size_t> order;  // of the chunks, by index
    std::optional<std::size_t> spoiled_byte;
  };
  std::vector<std::size_t> in_order;
  for (std::size_t i = 0; i * kChunk < content.size(); ++i) in_order.push_back(i);
  std::vector<std::size_t> swapped = in_order;
  // Chunks 3 and 4, at offsets 270,000 and 360,000, arrive in reverse order.
  std::swap(swapped[3], swapped[4]);
  // Byte 512,345 lies in chunk 5 (offsets 450,000 to 539,999); byte 300,001 lies in chunk 3, one
  // of the swapped pair.
  const Case cases[] = {
      {"in order", in_order, std::nullopt},
      {"two chunks swapped", swapped, std::nullopt},
      {"a byte changed in order", in_order, 512'345},
      {"a byte changed out of order", swapped, 300'001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderRig rig(kAll);
    rig.file(net::FileOffer{"f1", "big.bin", content.size(), net::Bytes(digest->sha256.begin(), digest->sha256.end())});
    for (const std::size_t i : c.order) {
      const std::size_t at = i * kChunk;
      net::Bytes data(content.begin() + at, content.begin() + std::min(at + kChunk, content.size()));
      // Flips the lowest bit of the spoiled byte in whichever chunk covers it, leaving the size
      // unchanged.
      if (c.spoiled_byte && *c.spoiled_byte >= at && *c.spoiled_byte < at + data.size()) data[*c.spoiled_byte - at] ^= 1;
      rig.file(net::FileChunk{"f1", at, std::move(data)});
    }
    rig.file(net::FileDone{"f1"});
    const auto answer = rig.file_reply();
    const auto target = rig.home / "Downloads/ZelkApp/big.bin";
    // A spoiled byte must yield a FileError and leave no file at the target.
    if (c.spoiled_byte) {
      EXPECT_TRUE(std::holds_alternative<net::FileError>(answer.body));
      EXPECT_FALSE(std::filesystem::exists(target));
      continue;
    }
    EXPECT_EQ(answer.body, net::FileMsg::Body(net::FileAccept{"f1", content.size()}));
    EXPECT_EQ(testing::read_file(target), content);
  }
}

TEST(HostControlReader, EndsWithTheViewersReasonTheStreamsEndOrTheFirstBadFrame) {
  {
    ReaderRig rig(kAll);
    // A frame type the reader does not know is skipped.
    rig.send(MessageType::Video, net::Bytes{1, 2, 3});
    rig.control(net::SessionEnd{""});
    ASSERT_TRUE(rig.finish().has_value());
    // An empty reason gives the prefix with nothing after it.
    EXPECT_EQ(*rig.finish(), "viewer ended session: ");
  }
  {
    ReaderRig rig(kAll);
    rig.close_stream();
    ASSERT_TRUE(rig.finish().has_value());
    EXPECT_EQ(*rig.finish(), "peer closed the control stream");
  }
  {
    ReaderRig rig(kAll);
    // Bytes that do not decode as a control message end the run with a decode error.
    rig.send(MessageType::Control, net::Bytes{0xff, 0xff});
    ASSERT_FALSE(rig.finish().has_value());
    EXPECT_TRUE(rig.finish().error().message().starts_with("protocol decode error: ")) << rig.finish().error().message();
  }
  {
    // A sink factory that fails ends the reader before any frame is sent.
    ReaderRig rig(kAll, [] () -> zelk::Result<std::unique_ptr<input::InputSink>> {
      return zelk::fail(input::InputError::unavailable("no display"));
    });
    ASSERT_FALSE(rig.finish().has_value());
  }
}

}  // namespace
}  // namespace zelk::core
