// RemoteService: the screens' one interface to the engine (identity, pairing
// both ways, reachable PCs, hosting state and notices, opening sessions), and
// SessionHandle, the interface to one open viewer session. Implementations:
// CoreRemoteService (in process), ServiceHostRemoteService (host work in the
// agent), MockRemoteService (demonstration data).
//
// THREADING: everything on the event loop. Operations that wait return a
// QFuture that finishes on the loop; streams are broadcasts (see Broadcast).
#pragma once

#include "base/broadcast.h"
#include "service/chat_log.h"
#include "service/value_types.h"
#include "service/zelk_error.h"

#include <QFuture>
#include <QImage>
#include <QList>
#include <QStringList>

#include <memory>

namespace zelk::app {

class SessionHandle {
 public:
  virtual ~SessionHandle() = default;

  // The PC ID exactly as given to connect.
  virtual QString pcId() const = 0;
  // Decoded remote-screen images; a null QImage is an absent image.
  virtual Broadcast<QImage>& frames() = 0;
  virtual Broadcast<SessionStats>& stats() = 0;
  virtual Broadcast<ChatMessage>& chat() = 0;
  virtual Broadcast<FileTransfer>& fileTransfers() = 0;
  // Every chat line and transfer of the session so far; outlives any panel.
  virtual ChatLog& chatLog() = 0;
  // Completes once with the reason text of the end.
  virtual QFuture<QString> ended() = 0;
  // "linking…" until known, then "direct-lan", "direct" or "relay".
  virtual QString linkPath() const = 0;
  QStringList monitors() const { return {QStringLiteral("Monitor 1"), QStringLiteral("Monitor 2")}; }

  // Fire and forget: failures go to the debug log; nothing after the end.
  virtual void sendKey(quint32 usage, bool down, quint32 modifiers) = 0;
  virtual void sendPointer(int buttons, double x, double y, double scrollDy) = 0;
  virtual void sendChat(const QString& text) = 0;
  virtual void setQuality(QualityPreset preset) = 0;
  virtual void setMonitor(quint32 index) = 0;
  virtual void disconnect() = 0;

  virtual QFuture<Done> sendFile(const QString& path) = 0;
  virtual QFuture<Done> reboot(bool safeMode) = 0;
};

using SessionPtr = std::shared_ptr<SessionHandle>;

class RemoteService {
 public:
  virtual ~RemoteService() = default;

  // Never fail: "offline", "", an empty list, false.
  virtual QFuture<QString> myId() = 0;
  virtual QFuture<QString> fingerprint() = 0;
  virtual QFuture<QList<PinnedPc>> myPcs() = 0;
  virtual QFuture<QList<PairedDeviceInfo>> pairedDevices() = 0;
  virtual QFuture<bool> endHostSession() = 0;

  virtual QFuture<Outcome<PinnedPc>> pairWithPc(const QString& code, const QString& pcId, const QString& name) = 0;
  virtual QFuture<Done> forgetPc(const QString& pcId) = 0;
  virtual QFuture<Outcome<SessionPtr>> connect(const QString& pcId, const QString& password) = 0;
  virtual QFuture<Outcome<PairingCodeInfo>> startPairing() = 0;
  virtual QFuture<Done> cancelPairing() = 0;
  virtual QFuture<Done> unpairDevice(const QString& key) = 0;
  virtual QFuture<Done> setSessionPassword(const QString& password) = 0;

  // Asking for hostEvents declares that this PC wants to host.
  virtual Broadcast<HostEvent>& hostEvents() = 0;
  virtual Broadcast<HostSessionState>& hostSession() = 0;
  virtual Broadcast<SecurityNotice>& securityNotices() = 0;

  // Stops timers and subscriptions and closes the streams.
  virtual void dispose() = 0;
};

}  // namespace zelk::app
