/*
 * Implements the agent-hosted RemoteService. Identity queries read AgentControl::status(), and
 * viewer calls go to the wrapped service. The first request for any host stream starts a timer,
 * and each timer tick polls the status, with at most one poll in flight. absorb() turns every
 * status into host-session states and security notices. dispose() stops polling, closes the
 * streams and disposes the viewer.
 */
#include "service/service_host_remote_service.h"

#include "base/async.h"
#include "base/debug_log.h"

namespace zelk::app {

ServiceHostRemoteService::ServiceHostRemoteService(std::unique_ptr<RemoteService> viewer,
                                                   std::chrono::milliseconds pollInterval)
    : viewer_(std::move(viewer)), interval_(pollInterval) {
  // Closed at construction, so listeners learn at once that no host events will come.
  noHostEvents_.close();  // host events never come from the agent
}

ServiceHostRemoteService::~ServiceHostRemoteService() { dispose(); }

QFuture<QString> ServiceHostRemoteService::myId() {
  return AgentControl::status().then(this, [this](const Outcome<AgentLiveStatus>& s) {
    if (!s) return QStringLiteral("offline");
    // myId also feeds the fetched status into the streams.
    absorb(*s);
    return s->deviceId.isEmpty() ? QStringLiteral("offline") : s->deviceId;
  });
}

QFuture<QString> ServiceHostRemoteService::fingerprint() {
  return AgentControl::status().then(this, [](const Outcome<AgentLiveStatus>& s) {
    return s ? s->fingerprint() : QString();
  });
}

QFuture<QList<PairedDeviceInfo>> ServiceHostRemoteService::pairedDevices() {
  return AgentControl::status().then(this, [](const Outcome<AgentLiveStatus>& s) {
    return s ? s->paired : QList<PairedDeviceInfo>();
  });
}

QFuture<bool> ServiceHostRemoteService::endHostSession() {
  return AgentControl::disconnect().then(this, [this](const Outcome<bool>& r) {
    if (!r) {
      debugLog(QStringLiteral("[agent] disconnect failed: ") + r.error().toString());
      return false;
    }
    // An immediate poll, so the host state changes without waiting for the next interval.
    tick();
    return *r;
  });
}

QFuture<Done> ServiceHostRemoteService::setSessionPassword(const QString& password) {
  // Empty or already-sent passwords finish at once; sentPassword_ is set only on success, so a
  // failed send is retried on the next call.
  if (password.isEmpty() || sentPassword_ == password) return ready(Done{});
  return AgentControl::setPassword(password).then(this, [this, password](const Done& r) {
    if (r) sentPassword_ = password;
    return r;
  });
}

Broadcast<HostEvent>& ServiceHostRemoteService::hostEvents() {
  startPolling();
  return noHostEvents_;
}

Broadcast<HostSessionState>& ServiceHostRemoteService::hostSession() {
  startPolling();
  return hostSession_;
}

Broadcast<SecurityNotice>& ServiceHostRemoteService::securityNotices() {
  startPolling();
  return notices_;
}

void ServiceHostRemoteService::startPolling() {
  // Repeated calls, and calls after dispose, do nothing.
  if (poll_ || disposed_) return;
  poll_ = new QTimer(this);
  QObject::connect(poll_, &QTimer::timeout, this, [this] { tick(); });
  poll_->start(interval_);
  // The first poll runs at once instead of after one interval.
  tick();
}

QFuture<std::optional<AgentLiveStatus>> ServiceHostRemoteService::tick() {
  // A skipped poll finishes at once with no status.
  if (pollInFlight_ || disposed_) return ready(std::optional<AgentLiveStatus>());
  pollInFlight_ = true;
  return AgentControl::status().then(this, [this](const Outcome<AgentLiveStatus>& s) -> std::optional<AgentLiveStatus> {
    pollInFlight_ = false;
    if (!s) {
      debugLog(QStringLiteral("[agent] status failed: ") + s.error().toString());
      return std::nullopt;
    }
    absorb(*s);
    return *s;
  });
}

void ServiceHostRemoteService::absorb(const AgentLiveStatus& s) {
  if (disposed_) return;
  // The first status is always published; after that, only a change of the connected peer is
  // published.
  if (!statePublished_ || s.connected != lastConnected_) {
    statePublished_ = true;
    lastConnected_ = s.connected;
    hostSession_.add(HostSessionState{s.connected.has_value(), s.connected.value_or(QString())});
  }
  qint64 newest = 0;
  for (const auto& e : s.events) newest = std::max(newest, e.seq);
  // The first status only sets the baseline, so its events are not published as notices.
  if (lastSeq_) {
    // A newest sequence below the baseline: the agent restarted and counts afresh.
    const qint64 threshold = newest < *lastSeq_ ? 0 : *lastSeq_;
    for (const auto& e : s.events)
      if (e.seq > threshold) notices_.add(e.notice);
  }
  // With no events, newest is 0, and that becomes the new baseline.
  lastSeq_ = newest;
}

void ServiceHostRemoteService::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (poll_) poll_->stop();
  hostSession_.close();
  notices_.close();
  viewer_->dispose();
}

}  // namespace zelk::app
