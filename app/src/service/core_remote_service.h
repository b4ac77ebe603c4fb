// CoreRemoteService: the RemoteService that drives the core library in this
// process, as viewer and (unless viewer-only) as host. It creates the core's
// application handle on first use and keeps it, opens viewer sessions
// (CoreSession), and runs hosting: it follows the core's hosting event
// stream, turns it into host states and security notices, and re-arms when
// the stream ends.
//
// THREADING: event loop only; timers are owned by the service.
#pragma once

#include "base/async.h"
#include "bridge/core_client.h"
#include "service/remote_service.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <vector>

namespace zelk::app {

class AppState;

struct CoreServiceTimings {
  std::chrono::milliseconds engineRetry{5000};
  std::chrono::milliseconds rearm{2000};
  std::chrono::milliseconds heartbeat{60000};
};

class CoreRemoteService final : public QObject, public RemoteService {
  Q_OBJECT
 public:
  CoreRemoteService(const AppState& state, bool personal, bool viewerOnly, CoreServiceTimings timings = {});
  ~CoreRemoteService() override;

  // Loads and initialises the core library once per process (location rule,
  // then the digest check); a failure leaves the next call free to try again.
  static CoreResult<void> initialize();
  static QString personalDataDir();
  static CoreResult<QString> viewerDataDir();

  QFuture<QString> myId() override;
  QFuture<QString> fingerprint() override;
  QFuture<QList<PinnedPc>> myPcs() override;
  QFuture<QList<PairedDeviceInfo>> pairedDevices() override;
  QFuture<bool> endHostSession() override;
  QFuture<Outcome<PinnedPc>> pairWithPc(const QString& code, const QString& pcId, const QString& name) override;
  QFuture<Done> forgetPc(const QString& pcId) override;
  QFuture<Outcome<SessionPtr>> connect(const QString& pcId, const QString& password) override;
  QFuture<Outcome<PairingCodeInfo>> startPairing() override;
  QFuture<Done> cancelPairing() override;
  QFuture<Done> unpairDevice(const QString& key) override;
  QFuture<Done> setSessionPassword(const QString& password) override;
  Broadcast<HostEvent>& hostEvents() override;
  Broadcast<HostSessionState>& hostSession() override { return hostSession_; }
  Broadcast<SecurityNotice>& securityNotices() override { return notices_; }
  void dispose() override;

  using AppPtr = std::shared_ptr<ZelkAppImpl>;
  // The core's application handle, created on first use and kept.
  QFuture<CoreResult<AppPtr>> app();

 private:
  QFuture<CoreResult<AppPtr>> createApp();
  void maybeArmHosting();
  void armHosting();
  void rearmHosting();
  void onHostEvent(const FfiSessionEvent& e);
  QString pairedName(const QString& peer);
  void ensureHeartbeat(const AppPtr& app);
  void beat();

  const AppState& state_;
  bool personal_;
  bool viewerOnly_;
  CoreServiceTimings timings_;
  std::vector<std::shared_ptr<QPromise<CoreResult<AppPtr>>>> appWaiters_;
  AppPtr lastApp_;
  Broadcast<HostEvent> hostEvents_;
  Broadcast<HostSessionState> hostSession_;
  Broadcast<SecurityNotice> notices_;
  std::shared_ptr<EventStream<FfiSessionEvent>> hosting_;
  bool armed_ = false;
  bool wantHosting_ = false;
  bool hasPassword_ = false;
  bool disposed_ = false;
  bool rearmPending_ = false;
  QString hostPeer_;
  QTimer* heartbeat_ = nullptr;
};

}  // namespace zelk::app
