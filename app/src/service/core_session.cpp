/*
 * Implements CoreSession. The constructor subscribes to the core session's event stream and its
 * link path, and onEvent sends each event kind to its broadcast. Frames pass through the decoder
 * one at a time, with at most one newer frame waiting. onEnded closes the streams the first time
 * it runs and finishes ended() with the reason. Input goes out through fire, which only logs
 * failures, and every input call except sendFile and reboot is skipped once the session has
 * finished.
 */
#include "service/core_session.h"

#include "base/debug_log.h"

namespace zelk::app {
namespace {

// QImage's cleanup callback: deletes the CoreBytes that wrapFrame allocated, once the image's last
// copy is dropped.
void releasePixels(void* info) { delete static_cast<CoreBytes*>(info); }

}  // namespace

// A successful core result becomes an empty Done; a failure maps its error through
// ZelkError::from.
Done toDone(const CoreResult<Unit>& r) {
  if (r) return {};
  return std::unexpected(ZelkError::from(r.error()));
}

QFuture<QImage> CoreSession::wrapFrame(const FfiFrame& f) {
  // Computed in 64 bits so that large widths and heights cannot overflow before the bounds check
  // rejects them; for example, 4×2 needs 32 bytes.
  const auto need = static_cast<std::int64_t>(f.width) * f.height * 4;
  // A non-positive or oversized dimension, or a buffer shorter than width × height × 4, yields a
  // null image and holds no pixels.
  if (f.width <= 0 || f.height <= 0 || f.width > 16384 || f.height > 16384 || f.pixels.size() < need)
    return ready(QImage());
  // The image reads the core's buffer in place and lets it go when dropped.
  auto* owner = new CoreBytes(f.pixels);
  // The row stride is width × 4 for RGBA8888, and the CoreBytes owner is handed to the cleanup
  // callback as its argument.
  return ready(QImage(owner->data(), static_cast<int>(f.width), static_cast<int>(f.height), static_cast<int>(f.width * 4),
                      QImage::Format_RGBA8888, &releasePixels, owner));
}

CoreSession::CoreSession(QString pcId, std::shared_ptr<ZelkSessionImpl> session, FrameDecoder decoder)
    : pcId_(std::move(pcId)), session_(std::move(session)), decoder_(decoder ? std::move(decoder) : &wrapFrame) {
  events_ = session_->events();
  // Stream errors are only logged; a stream that completes with no ended event reports a lost
  // connection and still lets the frame being decoded show.
  events_->listen(
      this, [this](const FfiSessionEvent& e) { onEvent(e); },
      [](const CoreError& e) { debugLog(QStringLiteral("[zelk-ffi] session error: ") + e.toString()); },
      [this] { onEnded(QStringLiteral("The connection to the PC was lost."), true); });
  // If the call fails, the link path keeps the "linking…" placeholder.
  session_->linkPath().then(this, [this](const CoreResult<QString>& r) {
    if (r) linkPath_ = *r;
    else debugLog(QStringLiteral("[zelk-ffi] linkPath failed: ") + r.error().toString());
  });
}

CoreSession::~CoreSession() {
  // Cancelled so that no further event reaches a destroyed session.
  if (events_) events_->cancel();
}

QString CoreSession::endReason(const std::optional<QString>& coreText) {
  // Missing text becomes empty and gets the generic reason; the PC-ended phrases are checked
  // first, so "closed by peer, link lost" counts as the PC ending.
  const QString t = coreText.value_or(QString()).toLower();
  if (t.contains("host ended") || t.contains("host closed") || t.contains("closed by peer"))
    return QStringLiteral("The PC ended the session.");
  if (t.contains("lost") || t.contains("timed out")) return QStringLiteral("The connection to the PC was lost.");
  return QStringLiteral("The session ended.");
}

void CoreSession::onEvent(const FfiSessionEvent& e) {
  switch (e.kind) {
    case FfiEventKind::video:
      // Frames that arrive after the end are ignored, so no new decode starts.
      if (e.frame && !finished_) enqueueFrame(*e.frame);
      break;
    case FfiEventKind::chat:
      if (e.chat) chat_.add(ChatMessage{e.chat->text, fromUnixMillis(e.chat->timeMs), e.chat->mine});
      break;
    case FfiEventKind::stats:
      if (e.stats)
        stats_.add(SessionStats{e.stats->fps, static_cast<int>(e.stats->rttMs), static_cast<int>(e.stats->kbps)});
      break;
    case FfiEventKind::fileProgress:
    case FfiEventKind::fileDone:
    case FfiEventKind::fileFailed:
      if (e.file) {
        const auto& f = *e.file;
        transfers_.add(FileTransfer{f.transferId, f.name, static_cast<std::int64_t>(f.done),
                                    static_cast<std::int64_t>(f.total), f.incoming,
                                    e.kind == FfiEventKind::fileDone     ? FileTransferState::done
                                    : e.kind == FfiEventKind::fileFailed ? FileTransferState::failed
                                                                         : FileTransferState::progress,
                                    f.path, f.error});
      }
      break;
    case FfiEventKind::ended:
      debugLog(QStringLiteral("[zelk-ffi] session ended: ") + e.text.value_or(QString()));
      onEnded(endReason(e.text), true);
      break;
    case FfiEventKind::error:
      debugLog(QStringLiteral("[zelk-ffi] session error: ") + e.text.value_or(QString()));
      break;
    default:
      break;
  }
}

void CoreSession::onEnded(const QString& reason, bool keepFrameInFlight) {
  // Runs on every call; the guard below makes the stream closing happen only on the first call.
  ended_.finish(reason);
  if (finished_) return;
  finished_ = true;
  chat_.close();
  stats_.close();
  transfers_.close();
  // With a decode in progress, frames and the waiting frame are kept; the decode's callback shows
  // them and then closes frames.
  if (keepFrameInFlight && decoding_) return;  // the decode closes the frames when it is done
  pendingFrame_.reset();
  frames_.close();
}

void CoreSession::enqueueFrame(FfiFrame frame) {
  // Only one decode at a time: a newer frame replaces the waiting one, so 1 decoding, then 2 and 3
  // arriving, leaves only 3 waiting.
  if (decoding_) {
    pendingFrame_ = std::move(frame);  // the one waiting is dropped
    return;
  }
  decoding_ = true;
  // The continuation takes this object as its context, so Qt drops it if the session is destroyed
  // first.
  decoder_(frame).then(this, [this](QImage image) {
    decoding_ = false;
    if (!frames_.isClosed()) frames_.add(std::move(image));
    // else: the image goes out of scope here and releases the core's buffer
    auto next = std::exchange(pendingFrame_, std::nullopt);
    // The waiting frame is decoded only while frames are still open; otherwise a finished session
    // gets the close that onEnded put off.
    if (next && !frames_.isClosed()) enqueueFrame(std::move(*next));
    else if (finished_) frames_.close();
  });
}

void CoreSession::fire(const char* label, QFuture<CoreResult<Unit>> call) {
  // Failures are only logged; label must outlive the call, which holds for the string literals
  // passed here.
  call.then(this, [label](const CoreResult<Unit>& r) {
    if (!r) debugLog(QStringLiteral("[zelk-ffi] %1 failed: %2").arg(QLatin1String(label), r.error().toString()));
  });
}

void CoreSession::sendKey(quint32 usage, bool down, quint32 modifiers) {
  if (!finished_) fire("sendKey", session_->sendKey(usage, down, modifiers));
}

void CoreSession::sendPointer(int buttons, double x, double y, double scrollDy) {
  // An unchanged mask sends a plain move, with button -1 and pressed false.
  if (buttons == lastButtons_) {
    if (!finished_) fire("sendPointer", session_->sendPointer(x, y, -1, false));
  } else {
    // Mask bits 1, 2 and 4 map to core buttons 0, 1 and 2, and other bits are ignored; every
    // changed bit sends one event, pressed if the bit is now set.
    static constexpr std::pair<int, int> kButtons[] = {{1, 0}, {2, 1}, {4, 2}};
    for (auto [bit, core] : kButtons) {
      if (((buttons ^ lastButtons_) & bit) && !finished_)
        fire("sendPointer", session_->sendPointer(x, y, core, (buttons & bit) != 0));
    }
    // Stored even when only unmapped bits changed, so the next call compares against the full
    // mask.
    lastButtons_ = buttons;
  }
  // Scroll is vertical only and goes after any button events of the same call.
  if (scrollDy != 0 && !finished_) fire("sendScroll", session_->sendScroll(0, scrollDy));
}

void CoreSession::sendChat(const QString& text) {
  if (!finished_) fire("sendChat", session_->sendChat(text));
}

void CoreSession::setQuality(QualityPreset preset) {
  const auto q = preset == QualityPreset::speed ? FfiQuality::speed
                 : preset == QualityPreset::balanced ? FfiQuality::balanced
                                                     : FfiQuality::quality;
  if (!finished_) fire("setQuality", session_->setQuality(q));
}

void CoreSession::setMonitor(quint32 index) {
  if (!finished_) fire("setMonitor", session_->setMonitor(index));
}

void CoreSession::disconnect() {
  // The core is told only if the session is still running; cancelling the stream keeps a later
  // core end from replacing the user's reason, and false drops the frame in flight.
  if (!finished_) fire("disconnect", session_->disconnect());
  if (events_) events_->cancel();
  onEnded(QStringLiteral("You disconnected."), false);
}

// Unlike the input calls, sendFile and reboot are passed to the core even after the session has
// ended.
QFuture<Done> CoreSession::sendFile(const QString& path) { return session_->sendFile(path).then(this, [](const CoreResult<Unit>& r) { return toDone(r); }); }
QFuture<Done> CoreSession::reboot(bool safeMode) { return session_->reboot(safeMode).then(this, [](const CoreResult<Unit>& r) { return toDone(r); }); }

}  // namespace zelk::app
