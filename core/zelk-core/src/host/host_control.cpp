/*
 * Dispatches each sealed frame the viewer sends on the control stream until one ends the session.
 * run_host_control_reader builds the input sink first, then pulls frames one at a time from
 * SealedFrameReader and hands each to HostControl::on_frame, which decodes it by type and routes
 * it to input injection, the shared session cells, the ControlWriter, the event channel or
 * IncomingFiles. A frame is recycled only after its handling finished, so frames are handled
 * strictly in arrival order. The loop stops on the first read or decode error, on the stream's
 * end, or on a SessionEnd.
 */
#include "host/host_control.hpp"

#include <optional>
#include <variant>

#include "zelk/base/log.hpp"
#include "file_send.hpp"
#include "link/handshake_frame.hpp"
#include "link/sealed_frame_reader.hpp"
#include "incoming_files.hpp"
#include "zelk/wire/session_msg.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::host";

// The reader's state for one session: its input sink and the file arriving.
class HostControl {
 public:
  // Holds a reference to the reader, so the ControlReader must outlive this object; its recv
  // stream is moved away afterwards, which is harmless since nothing here reads it.
  HostControl(ControlReader& r, std::unique_ptr<input::InputSink> sink)
      : r_(r), sink_(std::move(sink)), files_(r.env, r.writer, kLog) {}

  // The end text when this frame ends the session.
  asio::awaitable<std::optional<zelk::Result<std::string>>> on_frame(const OpenedFrame& frame) {
    // nullopt means keep reading; a Result ends the session, with the end text as its value or the
    // decode error as its failure.
    switch (frame.type()) {
      case MessageType::Control: {
        auto msg = decode_control_msg(frame.payload());
        if (!msg) co_return zelk::fail(msg.error());
        co_return co_await on_control(std::move(*msg));
      }
      case MessageType::Chat: {
        auto msg = net::decode_chat_msg(frame.payload());
        if (!msg) co_return zelk::fail(msg.error());
        co_await on_chat(std::move(*msg));
        co_return std::nullopt;
      }
      case MessageType::File: {
        auto msg = net::decode_file_msg(frame.payload());
        if (!msg) co_return zelk::fail(msg.error());
        co_await on_file(std::move(*msg));
        co_return std::nullopt;
      }
      // An unknown type is logged and skipped, so the session goes on (a Video frame on this
      // stream is treated this way).
      default:
        log::debug(kLog, "unknown secure frame tag", {log::kv("tag", static_cast<int>(frame.type()))});
        co_return std::nullopt;
    }
  }

 private:
  asio::awaitable<std::optional<zelk::Result<std::string>>> on_control(net::ControlMsg msg) {
    // Only SessionEnd makes this return a value; every other body falls through to nullopt.
    if (auto* input = std::get_if<net::InputEvent>(&msg.body)) {
      apply_input(*input);
    } else if (auto* clip = std::get_if<net::Clipboard>(&msg.body)) {
      log::info(kLog, "clipboard update from viewer", {log::kv("len", clip->text.size())});
    } else if (auto* select = std::get_if<net::SelectMonitor>(&msg.body)) {
      // The video task checks the index against its monitors.
      r_.cells->selected_monitor.store(select->index);
    } else if (auto* quality = std::get_if<net::Quality>(&msg.body)) {
      // Both cells get the same value. Per the presets the tests check, 1 gives 1,500,000, 3 gives
      // 10,000,000, and 2 or any other value (0, 7, -1) gives 4,000,000.
      const std::uint32_t bitrate = quality_bitrate(quality->value);
      r_.cells->target_bitrate.store(bitrate);
      r_.cells->quality_request.store(bitrate);
    } else if (auto* ping = std::get_if<net::Ping>(&msg.body)) {
      // The pong always carries sequence 0, whatever sequence the ping had; only its time is
      // echoed.
      net::ControlMsg pong{0, net::Pong{ping->t}};
      // A pong that cannot be sent is not worth ending the session for.
      net::Bytes bytes = net::encode_control_msg(pong);
      co_await r_.writer->send(MessageType::Control, std::move(bytes));
    } else if (auto* reboot = std::get_if<net::RebootRequest>(&msg.body)) {
      log::warn(kLog, "reboot requested by viewer", {log::kv("safe_mode", reboot->safe_mode)});
    } else if (auto* end = std::get_if<net::SessionEnd>(&msg.body)) {
      // An empty reason still yields "viewer ended session: " with the trailing space.
      co_return zelk::Result<std::string>("viewer ended session: " + end->reason);
    } else {
      log::trace(kLog, "ignoring unsupported control body");
    }
    co_return std::nullopt;
  }

  void apply_input(const net::InputEvent& event) {
    // Without the control permission the event reaches neither the observer nor the sink.
    if (!r_.granted.control) {
      log::trace(kLog, "input dropped: control not granted");
      return;
    }
    // Read for every event, so a new monitor choice or origin applies from the next event on.
    const input::ScreenArea area = r_.cells->screen_area();
    if (r_.input_observer) {
      // The lookup function may be empty, may return null, or may return an empty callable; each
      // case skips the observer, which otherwise sees the event before the sink does.
      if (auto observer = r_.input_observer(); observer && *observer) (*observer)(event);
    }
    log::debug(kLog, "applying remote input",
               {log::kv("ev", net::debug_string(event)), log::kv("w", area.width), log::kv("h", area.height)});
    // A failed injection is only logged; it never ends the session.
    if (auto done = sink_->inject(event, area); !done) {
      log::debug(kLog, "input injection failed", {log::kv("error", done.error().message())});
    }
  }

  asio::awaitable<void> on_chat(net::ChatMsg msg) {
    // Typing notices are dropped and produce no event.
    if (msg.typing) co_return;
    // from_me is false because the line came from the viewer.
    SessionEvent chat = event::Chat{ChatMessage{std::move(msg.id), std::move(msg.text), msg.ts, false}};
    co_await emit(r_.events, std::move(chat));
  }

  asio::awaitable<void> on_file(net::FileMsg msg) {
    // The viewer's answers about files this host sends count whatever was
    // granted to the viewer.
    if (r_.writer->transfers().take_answer(msg)) co_return;
    if (!r_.granted.files) {
      // Refused out loud: a sender that heard nothing would take the file as
      // delivered. What follows the offer has no transfer to land in.
      if (auto* offer = std::get_if<net::FileOffer>(&msg.body)) {
        log::debug(kLog, "file offer refused: files not granted", {log::kv("name", offer->name)});
        // The refusal names the offer's transfer id so the viewer can match it to its transfer.
        net::FileMsg refusal{net::FileError{offer->transfer_id, std::string(kFilesNotPermitted)}};
        co_await send_file_chunks(*r_.writer, refusal);  // a session already gone has nobody to tell
      } else {
        log::trace(kLog, "file message ignored: files not granted");
      }
      co_return;
    }
    // With the permission, IncomingFiles owns the whole exchange, including the accept or error it
    // sends back.
    co_await files_.handle(std::move(msg), r_.events);
  }

  ControlReader& r_;
  std::unique_ptr<input::InputSink> sink_;
  IncomingFiles files_;
};

}  // namespace

// The input sink is made before anything is read; if that fails, the reader ends with the sink's
// error and no frame is consumed.
asio::awaitable<zelk::Result<std::string>> run_host_control_reader(ControlReader reader) {
  auto sink = reader.input_sink();
  if (!sink) co_return std::unexpected(sink.error());
  HostControl control(reader, std::move(*sink));
  // Held for the reader's whole run, so it spans every frame the loop handles.
  OutgoingTransfers::ReaderScope answers(reader.writer->transfers());
  SealedFrameReader frames(std::move(reader.recv), reader.recv_cipher);
  for (;;) {
    // An error ends the run with it; an empty frame means the viewer finished the stream.
    auto frame = co_await frames.next();
    if (!frame) co_return zelk::fail(frame.error());
    if (!*frame) co_return std::string("peer closed the control stream");
    auto end = co_await control.on_frame(**frame);
    // Handed back only after on_frame has finished with the frame's payload.
    frames.recycle(std::move(**frame));
    if (end) co_return std::move(*end);
  }
}

}  // namespace zelk::core
