// ServiceHostRemoteService: the RemoteService used when the agent's service
// hosts this PC. Viewer work goes to an in-process CoreRemoteService that only
// views; host work goes to the agent through AgentControl. The agent's state
// is learnt by polling its status (every 2 s, at most one poll in flight);
// changes of the connected peer become host states and events above the
// last seen sequence number become security notices.
//
// THREADING: event loop only.
#pragma once

#include "service/agent_control.h"
#include "service/remote_service.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>

namespace zelk::app {

class ServiceHostRemoteService final : public QObject, public RemoteService {
  Q_OBJECT
 public:
  ServiceHostRemoteService(std::unique_ptr<RemoteService> viewer, std::chrono::milliseconds pollInterval = std::chrono::seconds(2));
  ~ServiceHostRemoteService() override;

  QFuture<QString> myId() override;
  QFuture<QString> fingerprint() override;
  QFuture<QList<PinnedPc>> myPcs() override { return viewer_->myPcs(); }
  QFuture<QList<PairedDeviceInfo>> pairedDevices() override;
  QFuture<bool> endHostSession() override;
  QFuture<Outcome<PinnedPc>> pairWithPc(const QString& code, const QString& pcId, const QString& name) override {
    return viewer_->pairWithPc(code, pcId, name);
  }
  QFuture<Done> forgetPc(const QString& pcId) override { return viewer_->forgetPc(pcId); }
  QFuture<Outcome<SessionPtr>> connect(const QString& pcId, const QString& password) override {
    return viewer_->connect(pcId, password);
  }
  QFuture<Outcome<PairingCodeInfo>> startPairing() override { return AgentControl::startPairing(); }
  QFuture<Done> cancelPairing() override { return AgentControl::cancelPairing(); }
  QFuture<Done> unpairDevice(const QString& key) override { return AgentControl::unpair(key); }
  QFuture<Done> setSessionPassword(const QString& password) override;
  Broadcast<HostEvent>& hostEvents() override;
  Broadcast<HostSessionState>& hostSession() override;
  Broadcast<SecurityNotice>& securityNotices() override;
  void dispose() override;

  // One poll; finishes with the status, or nothing when skipped or failed.
  QFuture<std::optional<AgentLiveStatus>> tick();

 private:
  void startPolling();
  void absorb(const AgentLiveStatus& s);

  std::unique_ptr<RemoteService> viewer_;
  std::chrono::milliseconds interval_;
  Broadcast<HostEvent> noHostEvents_;
  Broadcast<HostSessionState> hostSession_;
  Broadcast<SecurityNotice> notices_;
  QTimer* poll_ = nullptr;
  bool pollInFlight_ = false;
  bool disposed_ = false;
  std::optional<qint64> lastSeq_;
  std::optional<QString> lastConnected_;
  bool statePublished_ = false;
  std::optional<QString> sentPassword_;
};

}  // namespace zelk::app
