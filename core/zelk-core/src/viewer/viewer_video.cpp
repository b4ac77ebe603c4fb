/*
 * Runs the viewer's video loop. On the strand, it accepts each unidirectional stream and reads its
 * one sealed frame. It then hands the bytes, the receive cipher, the counters and the decoder slot
 * to a job on `work`. There, process_frame opens the frame and convert_frame turns its picture
 * into a DecodedFrame. The job returns the slot and the emptied buffer, and the next stream reuses
 * both. The slot is moved into each job and back before the next stream is read, so only one job
 * ever holds the decoder and frames are handled in arrival order.
 */
#include "viewer/viewer_video.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "zelk/base/log.hpp"
#include "zelk/codec/video_decoder.hpp"
#include "blocking_pool.hpp"
#include "viewer/video_pixels.hpp"
#include "zelk/wire/session_msg.hpp"
#include "link/uni_frame.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::viewer";
// Length prefix, counter, type byte and tag around a frame's payload.
constexpr std::uint64_t kWireOverhead = 4 + 8 + 1 + 16;

// The decoder together with the codec and size it was made for; a frame with a different codec,
// width or height replaces it.
struct DecoderSlot {
  std::unique_ptr<codec::VideoDecoder> decoder;
  codec::Codec codec = codec::Codec::Unspecified;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One frame's work off the strand. The slot travels with it and comes back.
struct FrameWork {
  DecoderSlot slot;
  std::vector<std::uint8_t> spare;  // the frame's buffer, for the next stream to read into
  std::optional<DecodedFrame> frame;
  // Set when the frame does not open, its header does not decode or no decoder can be made; the
  // reader then stops, whereas an undecodable picture only leaves `frame` empty.
  std::optional<zelk::Error> fatal;
};

// Wire numbers 0 to 3 map straight onto codec::Codec; anything else, such as -1 or 7, becomes
// Unspecified rather than an error.
codec::Codec codec_of(std::int32_t number) {
  if (number >= 0 && number <= 3) return static_cast<codec::Codec>(number);
  return codec::Codec::Unspecified;
}

// The picture of an opened frame into `out.frame`, when it holds one.
void convert_frame(const OpenedFrame& opened, ViewerCounters& counters, FrameWork& out) {
  if (opened.type() != MessageType::Video) {
    log::debug(kLog, "ignoring non-video uni stream", {log::kv("tag", static_cast<unsigned>(opened.type()))});
    return;
  }
  const auto payload = opened.payload();
  // Counts the whole sealed frame: a 1000-byte payload adds 1029.
  counters.bytes_received.fetch_add(payload.size() + kWireOverhead, std::memory_order_relaxed);

  // The picture's bytes stay in the opened buffer: passthrough pictures are
  // converted straight from it, compressed ones decoded from it.
  auto view = net::decode_video_frame_view(payload);
  if (!view) {
    out.fatal = EngineError::decode(std::move(view.error()));
    return;
  }
  const net::VideoFrame& frame = view->fields;
  const codec::Codec codec = codec_of(frame.codec);
  DecoderSlot& s = out.slot;
  // No decoder exists before the first video frame; a change of codec or size, say 1920x1080 to
  // 1280x720, discards the old decoder for a new one.
  if (!s.decoder || s.codec != codec || s.width != frame.width || s.height != frame.height) {
    auto made = codec::new_decoder(codec, frame.width, frame.height);
    if (!made) {
      out.fatal = made.error();
      return;
    }
    s = DecoderSlot{std::move(*made), codec, frame.width, frame.height};
    log::info(kLog, "viewer decoder ready",
              {log::kv("codec", codec), log::kv("width", frame.width), log::kv("height", frame.height)});
  }
  std::optional<DecodedFrame> pixels;
  // When view_raw yields a result, its picture goes through bgra_to_pixels; otherwise the data is
  // decoded and converted from NV12. Either way a failure drops only this frame.
  if (auto raw = s.decoder->view_raw(view->data)) {
    if (!*raw) {
      log::trace(kLog, "dropping undecodable frame", {log::kv("error", raw->error())});
      return;
    }
    pixels = bgra_to_pixels(**raw);
    if (!pixels) {
      log::debug(kLog, "dropping malformed decoded frame",
                 {log::kv("width", (*raw)->width), log::kv("height", (*raw)->height)});
      return;
    }
  } else {
    auto picture = s.decoder->decode(view->data);
    if (!picture) {
      log::trace(kLog, "dropping undecodable frame", {log::kv("error", picture.error())});
      return;
    }
    pixels = nv12_to_pixels(*picture);
    // Taken before recycle moves the buffer back to the decoder, so the log below can still report
    // it.
    const std::size_t picture_len = picture->data.size();
    s.decoder->recycle(std::move(picture->data));
    if (!pixels) {
      log::debug(kLog, "dropping malformed decoded frame",
                 {log::kv("width", picture->width), log::kv("height", picture->height),
                  log::kv("len", picture_len)});
      return;
    }
  }
  counters.frames_decoded.fetch_add(1, std::memory_order_relaxed);
  out.frame = std::move(*pixels);
}

// The frame's buffer is released into `spare` even when no picture came out, so its allocation
// serves the next read; only a frame that fails to open leaves `spare` empty.
FrameWork process_frame(std::vector<std::uint8_t> sealed, std::shared_ptr<CipherState> cipher,
                        std::shared_ptr<ViewerCounters> counters, DecoderSlot slot) {
  FrameWork out;
  out.slot = std::move(slot);
  auto opened = open_frame(*cipher, std::move(sealed));
  if (!opened) {
    out.fatal = opened.error();
    return out;
  }
  convert_frame(*opened, *counters, out);
  out.spare = std::move(*opened).release_buffer();
  return out;
}

}  // namespace

asio::awaitable<void> run_viewer_video_reader(std::shared_ptr<net::QuicConnection> conn,
                                              std::shared_ptr<CipherState> recv, EventSender events,
                                              std::shared_ptr<ViewerCounters> counters, asio::any_io_executor work) {
  DecoderSlot slot;
  std::vector<std::uint8_t> spare;
  std::optional<zelk::Error> stopped;
  for (;;) {
    auto stream = co_await conn->accept_uni();
    if (!stream) {
      stopped = zelk::Error::text(stream.error().message());
      break;
    }
    // Lends the previous frame's buffer to the read; it is empty on the first pass and after a
    // failed open.
    auto sealed = co_await read_uni_frame(**stream, std::move(spare));
    stream->reset();
    if (!sealed) {
      stopped = sealed.error();
      break;
    }
    // `slot` is moved into the job and stays empty until the result hands it back.
    auto job = [sealed = std::move(*sealed), cipher = recv, counters, slot = std::move(slot)]() mutable {
      return process_frame(std::move(sealed), std::move(cipher), std::move(counters), std::move(slot));
    };
    FrameWork done = co_await run_on(work, std::move(job));
    slot = std::move(done.slot);
    spare = std::move(done.spare);
    // Slot and spare are restored before a fatal error ends the loop.
    if (done.fatal) {
      stopped = std::move(done.fatal);
      break;
    }
    if (!done.frame) continue;
    // A full channel drops and counts the picture without waiting; a closed one means the receiver
    // is gone, so the task returns without an Error event.
    switch (offer_video(events, std::move(*done.frame))) {
      case zelk::SendStatus::Sent:
        break;
      case zelk::SendStatus::Full:
        counters->frames_dropped.fetch_add(1, std::memory_order_relaxed);
        log::trace(kLog, "consumer behind; dropped a decoded frame");
        break;
      case zelk::SendStatus::Closed:
        co_return;
    }
  }
  // Every break sets `stopped` first, so it always holds a value here.
  log::debug(kLog, "viewer video reader stopped", {log::kv("error", *stopped)});
  // The control reader reports the end of the session; a reader that gives up
  // on a live connection says so itself.
  if (!conn->close_info()) {
    SessionEvent error = event::Error{"video stopped: " + stopped->message()};
    co_await emit(std::move(events), std::move(error));
  }
}

}  // namespace zelk::core
