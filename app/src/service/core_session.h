// CoreSession: the SessionHandle of a viewer session opened by the in-process
// service. Turns the core's session events into the handle's streams, wraps
// each frame's pixels in a QImage without copying them (one frame in flight,
// one waiting, newest wins), fires input at the core without waiting, and
// reports once why the session ended.
//
// THREADING: event loop only; the core's events arrive there through the
// session's sink port.
#pragma once

#include "base/async.h"
#include "bridge/core_client.h"
#include "service/remote_service.h"

#include <QObject>

#include <functional>

namespace zelk::app {

// A core call that returns nothing, as the services report it.
Done toDone(const CoreResult<Unit>& r);

class CoreSession final : public QObject, public SessionHandle {
  Q_OBJECT
 public:
  // Turns a frame into an image; the default wraps the pixels in place.
  using FrameDecoder = std::function<QFuture<QImage>(const FfiFrame&)>;

  CoreSession(QString pcId, std::shared_ptr<ZelkSessionImpl> session, FrameDecoder decoder = {});
  ~CoreSession() override;

  QString pcId() const override { return pcId_; }
  Broadcast<QImage>& frames() override { return frames_; }
  Broadcast<SessionStats>& stats() override { return stats_; }
  Broadcast<ChatMessage>& chat() override { return chat_; }
  Broadcast<FileTransfer>& fileTransfers() override { return transfers_; }
  ChatLog& chatLog() override { return log_; }
  QFuture<QString> ended() override { return ended_.future(); }
  QString linkPath() const override { return linkPath_; }

  void sendKey(quint32 usage, bool down, quint32 modifiers) override;
  void sendPointer(int buttons, double x, double y, double scrollDy) override;
  void sendChat(const QString& text) override;
  void setQuality(QualityPreset preset) override;
  void setMonitor(quint32 index) override;
  void disconnect() override;
  QFuture<Done> sendFile(const QString& path) override;
  QFuture<Done> reboot(bool safeMode) override;

  // One event of the core's session stream (the stream calls it; so can tests).
  void onEvent(const FfiSessionEvent& e);

  static QString endReason(const std::optional<QString>& coreText);
  static QFuture<QImage> wrapFrame(const FfiFrame& frame);

 private:
  // `keepFrameInFlight`: the core ended the session, so a picture being
  // decoded (and the one waiting) is still shown; the user's disconnect drops them.
  void onEnded(const QString& reason, bool keepFrameInFlight);
  void enqueueFrame(FfiFrame frame);
  void fire(const char* label, QFuture<CoreResult<Unit>> call);

  QString pcId_;
  std::shared_ptr<ZelkSessionImpl> session_;
  FrameDecoder decoder_;
  std::shared_ptr<EventStream<FfiSessionEvent>> events_;
  Broadcast<QImage> frames_;
  Broadcast<SessionStats> stats_;
  Broadcast<ChatMessage> chat_;
  Broadcast<FileTransfer> transfers_;
  ChatLog log_{chat_, transfers_};
  SharedPromise<QString> ended_;
  QString linkPath_ = QStringLiteral("linking\u2026");
  bool finished_ = false;
  int lastButtons_ = 0;
  bool decoding_ = false;
  std::optional<FfiFrame> pendingFrame_;
};

}  // namespace zelk::app
