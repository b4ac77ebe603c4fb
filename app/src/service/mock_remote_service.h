// MockRemoteService: the demonstration service used when the core library
// cannot be loaded. Fixed identity, in-memory pinned PCs and paired devices,
// a simulated device pairing, and MockSession sessions that produce stats,
// chat replies and file progress. Nothing leaves the process.
//
// THREADING: event loop only; all delays are QTimer single shots owned by the
// service or session, so they stop when it is destroyed.
#pragma once

#include "base/async.h"
#include "service/remote_service.h"

#include <QObject>
#include <QRandomGenerator>
#include <QTimer>

#include <chrono>

namespace zelk::app {

// The demonstration delays; tests shorten them.
struct MockTimings {
  // Each field is a delay for one simulated step; fast() in the test shrinks them all to a few
  // milliseconds.
  std::chrono::milliseconds pair{500};
  std::chrono::milliseconds connect{700};
  // The time between startPairing and the simulated device pairing with the current code.
  std::chrono::milliseconds simulatedPairing{15000};
  std::chrono::milliseconds frame{66};
  std::chrono::milliseconds stats{1000};
  std::chrono::milliseconds chatReply{900};
  std::chrono::milliseconds fileStep{120};
  std::chrono::milliseconds reboot{400};
};

// A session with no remote end: input and quality calls are no-ops, and chat, transfers and frames
// are generated locally on timers.
class MockSession final : public QObject, public SessionHandle {
  Q_OBJECT
 public:
  // pcId is stored exactly as passed, spaces included, and pcId() returns it unchanged.
  MockSession(QString pcId, MockTimings timings);

  QString pcId() const override { return pcId_; }
  Broadcast<QImage>& frames() override { return frames_; }
  Broadcast<SessionStats>& stats() override { return stats_; }
  Broadcast<ChatMessage>& chat() override { return chat_; }
  Broadcast<FileTransfer>& fileTransfers() override { return transfers_; }
  ChatLog& chatLog() override { return log_; }
  // The test settles this with "You disconnected." after disconnect().
  QFuture<QString> ended() override { return ended_.future(); }
  QString linkPath() const override { return QStringLiteral("direct"); }

  void sendKey(quint32, bool, quint32) override {}
  void sendPointer(int, double, double, double) override {}
  void sendChat(const QString& text) override;
  void setQuality(QualityPreset) override {}
  void setMonitor(quint32) override {}
  void disconnect() override;
  QFuture<Done> sendFile(const QString& path) override;
  QFuture<Done> reboot(bool safeMode) override;

  // Static, so the reply depends only on the sent text and never on the session's random_.
  static QString replyFor(const QString& sent);

 private:
  // Advances a simulated transfer by one step from done bytes, settling the promise that sendFile
  // returned.
  void fileStep(QString name, QString path, std::int64_t done, SharedPromise<Done> promise);

  QString pcId_;
  MockTimings timings_;
  QRandomGenerator random_{QRandomGenerator::securelySeeded()};
  Broadcast<QImage> frames_;
  Broadcast<SessionStats> stats_;
  Broadcast<ChatMessage> chat_;
  Broadcast<FileTransfer> transfers_;
  // ChatLog takes references to chat_ and transfers_, so it must stay declared after them: members
  // are constructed in declaration order.
  ChatLog log_{chat_, transfers_};
  SharedPromise<QString> ended_;
  QTimer frameTimer_;
  QTimer statsTimer_;
};

class MockRemoteService final : public QObject, public RemoteService {
  Q_OBJECT
 public:
  explicit MockRemoteService(MockTimings timings = {});

  // The identity and pairing values handed out by the demonstration service.
  static constexpr const char* kMyId = "482 913 006";
  static constexpr const char* kFingerprint = "a1b2 c3d4 e5f6 0718";
  static constexpr const char* kPcFingerprint = "9f3c 1a7e 44d2 b806";
  // The test shows it is accepted with or without a space after the fourth digit; any other code
  // fails with auth_failed.
  static constexpr const char* kPairingCode = "60917250";
  static constexpr const char* kDeviceName = "Demo phone";
  static constexpr const char* kDeviceFingerprint = "5e21 90ab c7d3 1f48";

  QFuture<QString> myId() override;
  QFuture<QString> fingerprint() override;
  QFuture<QList<PinnedPc>> myPcs() override;
  QFuture<QList<PairedDeviceInfo>> pairedDevices() override;
  QFuture<bool> endHostSession() override;
  // Re-pairing the same ID, spaced or not, replaces the earlier pin instead of adding a second.
  QFuture<Outcome<PinnedPc>> pairWithPc(const QString& code, const QString& pcId, const QString& name) override;
  QFuture<Done> forgetPc(const QString& pcId) override;
  // Unpinned IDs fail with not_paired_locally, and an empty password fails with auth_failed.
  QFuture<Outcome<SessionPtr>> connect(const QString& pcId, const QString& password) override;
  // Each call replaces any earlier code, so only the newest code can complete a simulated pairing.
  QFuture<Outcome<PairingCodeInfo>> startPairing() override;
  QFuture<Done> cancelPairing() override;
  QFuture<Done> unpairDevice(const QString& key) override;
  QFuture<Done> setSessionPassword(const QString& password) override;
  Broadcast<HostEvent>& hostEvents() override { return hostEvents_; }
  Broadcast<HostSessionState>& hostSession() override { return hostSession_; }
  Broadcast<SecurityNotice>& securityNotices() override { return notices_; }
  void dispose() override;

 private:
  // Runs when pairingTimer_ fires, adding a paired device and a security notice.
  void onPairingTimer();

  MockTimings timings_;
  QRandomGenerator random_{QRandomGenerator::securelySeeded()};
  QList<PinnedPc> pinned_;
  // Devices added by simulated pairings, keyed in order of completion.
  QList<PairedDeviceInfo> paired_;
  std::optional<QString> currentCode_;
  QTimer pairingTimer_;
  Broadcast<HostEvent> hostEvents_;
  Broadcast<HostSessionState> hostSession_;
  Broadcast<SecurityNotice> notices_;
};

}  // namespace zelk::app
