/*
 * Runs one engine from the core library per service and answers the application's queries and
 * actions through it. app() starts the engine on first use, shares that single start among all
 * callers waiting at the time, and caches a success; every method waits on app() and then calls
 * the engine on the event loop. Hosting is armed only after hostEvents() is requested and, in
 * personal mode, after a non-empty session password is set. Host events feed the host-event,
 * host-session and notice broadcasts. Outside personal mode a heartbeat timer also reports the
 * device id, and dispose(), also run by the destructor, stops the heartbeat and hosting and closes
 * the broadcasts.
 */
#include "service/core_remote_service.h"
#include "util/format.h"

#include "base/debug_log.h"
#include "net/api_client.h"
#include "service/core_session.h"
#include "settings/app_state.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>

namespace zelk::app {
namespace {

// Set only after this file's own init succeeds; initialize() also returns early when the library
// reports it was set up elsewhere.
bool g_initialized = false;

// The value mapped by `f`, or the core's error as a ZelkError.
template <class T, class F>
auto toOutcome(CoreResult<T> r, F&& f) -> Outcome<std::invoke_result_t<F, T>> {
  if (r) return f(std::move(*r));
  return std::unexpected(ZelkError::from(r.error()));
}

}  // namespace

CoreResult<void> CoreRemoteService::initialize() {
  // Repeat calls do nothing; the library is searched for from the program's directory and the
  // current directory.
  if (g_initialized || CoreLib::instance().initialized()) return {};
  const QString programDir = QCoreApplication::applicationDirPath();
  auto located = CoreLib::locateLibrary(programDir, QDir::currentPath());
  if (!located) return std::unexpected(located.error());
  auto r = CoreLib::instance().init(std::move(*located));
  if (!r) return r;
  g_initialized = true;
  return {};
}

QString CoreRemoteService::personalDataDir() {
  // A non-blank environment setting wins over the per-user data location; surrounding spaces are
  // trimmed first.
  const QString env = qEnvironmentVariable("BREVANE_DATA_DIR").trimmed();
  if (!env.isEmpty()) return env;
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Brevane");
}

CoreResult<QString> CoreRemoteService::viewerDataDir() {
  const QString dir = QDir(personalDataDir()).filePath(QStringLiteral("viewer"));
  const QString seed = QDir(dir).filePath(QStringLiteral("identity.seed"));
  // An existing seed file means the directory is ready, and it is returned untouched; nothing else
  // in it is checked.
  if (QFile::exists(seed)) return dir;
  if (!QDir().mkpath(dir)) return std::unexpected(CoreError{CoreError::Kind::State, "cannot create " + dir});
  QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // 32 random bytes from the system generator, filled as eight 32-bit words.
  QByteArray bytes(32, '\0');
  QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                       reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
  // QSaveFile writes to a temporary file and replaces the seed only on commit, so a failed write
  // leaves no partial seed; the file gets owner read and write permissions only.
  QSaveFile f(seed);
  if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
      f.write(bytes) != bytes.size() || !f.commit())
    return std::unexpected(CoreError{CoreError::Kind::State, "cannot write " + seed + ": " + f.errorString()});
  return dir;
}

CoreRemoteService::CoreRemoteService(const AppState& state, bool personal, bool viewerOnly, CoreServiceTimings timings)
    : state_(state), personal_(personal), viewerOnly_(viewerOnly), timings_(timings) {}

CoreRemoteService::~CoreRemoteService() { dispose(); }

// ---- engine -------------------------------------------------------------------

QFuture<CoreResult<CoreRemoteService::AppPtr>> CoreRemoteService::app() {
  if (lastApp_) return ready(CoreResult<AppPtr>(lastApp_));
  // A QFuture keeps one continuation only: every caller gets a future of its
  // own, all answered by the one start.
  auto waiter = std::make_shared<QPromise<CoreResult<AppPtr>>>();
  waiter->start();
  appWaiters_.push_back(waiter);
  // Only the first waiter starts createApp; callers arriving while it runs just add their promise.
  if (appWaiters_.size() == 1) {
    createApp().then(this, [this](CoreResult<AppPtr> r) {
      if (!r) debugLog(QStringLiteral("[zelk-ffi] engine start failed: ") + r.error().toString());
      else lastApp_ = *r;  // a failed start is tried again by the next use
      // The list is emptied before results go out, so a call to app() after a failure starts a new
      // attempt instead of joining this finished one.
      for (const auto& w : std::exchange(appWaiters_, {})) {
        w->addResult(r);
        w->finish();
      }
    });
  }
  return waiter->future();
}

QFuture<CoreResult<CoreRemoteService::AppPtr>> CoreRemoteService::createApp() {
  if (auto r = initialize(); !r) return ready(CoreResult<AppPtr>(std::unexpected(r.error())));
  QString role, dataDir;
  // Personal mode picks viewer or host and a data directory; otherwise the role follows the app
  // state and the data directory stays empty.
  if (personal_) {
    role = viewerOnly_ ? QStringLiteral("viewer") : QStringLiteral("host");
    if (viewerOnly_) {
      auto dir = viewerDataDir();
      if (!dir) return ready(CoreResult<AppPtr>(std::unexpected(dir.error())));
      dataDir = *dir;
    } else {
      dataDir = personalDataDir();
    }
  } else {
    role = state_.role() == AppRole::customer ? QStringLiteral("host") : QStringLiteral("technician");
  }
  return zelkAppNew(state_.rendezvousAddr(), state_.displayName(), role, dataDir, personal_);
}

// ---- queries --------------------------------------------------------------------

QFuture<QString> CoreRemoteService::myId() {
  return app().then(this, [](const CoreResult<AppPtr>& a) {
    // A missing engine and a missing id both read as the text offline, which beat() also treats as
    // having no id.
    if (!a) return QStringLiteral("offline");
    auto id = (*a)->myId();
    return id ? *id : QStringLiteral("offline");
  });
}

QFuture<QString> CoreRemoteService::fingerprint() {
  return app().then(this, [](const CoreResult<AppPtr>& a) {
    if (!a) return QString();
    return (*a)->fingerprint().value_or(QString());
  });
}

QFuture<QList<PinnedPc>> CoreRemoteService::myPcs() {
  return app().then(this, [](const CoreResult<AppPtr>& a) {
    QList<PinnedPc> out;
    // Failures are logged and give an empty list, so callers see the same result as having no PCs.
    auto hosts = a ? (*a)->pinnedHosts() : CoreResult<QList<FfiPinnedHost>>(std::unexpected(a.error()));
    if (!hosts) {
      debugLog(QStringLiteral("[zelk-ffi] pinnedHosts failed: ") + hosts.error().toString());
      return out;
    }
    for (const auto& h : *hosts) out.append(PinnedPc{h.deviceId, h.name, h.fingerprint});
    return out;
  });
}

QFuture<QList<PairedDeviceInfo>> CoreRemoteService::pairedDevices() {
  return app().then(this, [](const CoreResult<AppPtr>& a) {
    QList<PairedDeviceInfo> out;
    auto devices = a ? (*a)->pairedDevices() : CoreResult<QList<FfiPairedDevice>>(std::unexpected(a.error()));
    if (!devices) {
      debugLog(QStringLiteral("[zelk-ffi] pairedDevices failed: ") + devices.error().toString());
      return out;
    }
    for (const auto& d : *devices)
      out.append(PairedDeviceInfo{d.key, d.fingerprint, d.name, fromUnixSeconds(d.pairedAt),
                                  d.lastSeen ? std::optional(fromUnixSeconds(*d.lastSeen)) : std::nullopt});
    return out;
  });
}

QFuture<bool> CoreRemoteService::endHostSession() {
  return app().then(this, [](const CoreResult<AppPtr>& a) {
    auto r = a ? (*a)->endHostingSession() : CoreResult<bool>(std::unexpected(a.error()));
    if (!r) debugLog(QStringLiteral("[zelk-ffi] endHostSession failed: ") + r.error().toString());
    return r.value_or(false);
  });
}

// ---- operations the user starts ------------------------------------------------------

QFuture<Outcome<PinnedPc>> CoreRemoteService::pairWithPc(const QString& code, const QString& pcId, const QString& name) {
  // The inner engine call returns its own future; unwrap() flattens the future of a future into
  // one.
  return app()
      .then(this,
            [this, code, pcId, name](const CoreResult<AppPtr>& a) -> QFuture<Outcome<PinnedPc>> {
              if (!a) return ready(Outcome<PinnedPc>(std::unexpected(ZelkError::from(a.error()))));
              // Spaces are removed from the id and the code before pairing, so grouped forms such
              // as a displayed code are accepted.
              return (*a)->pair(withoutSpaces(pcId), withoutSpaces(code), name).then(this, [](CoreResult<FfiPinnedHost> h) {
                return toOutcome(std::move(h),
                                 [](const FfiPinnedHost& p) { return PinnedPc{p.deviceId, p.name, p.fingerprint}; });
              });
            })
      .unwrap();
}

QFuture<Done> CoreRemoteService::forgetPc(const QString& pcId) {
  return app().then(this, [pcId](const CoreResult<AppPtr>& a) -> Done {
    if (!a) return std::unexpected(ZelkError::from(a.error()));
    auto r = (*a)->forgetHost(pcId);
    if (!r) return std::unexpected(ZelkError::from(r.error()));
    return {};
  });
}

QFuture<Outcome<SessionPtr>> CoreRemoteService::connect(const QString& pcId, const QString& password) {
  return app()
      .then(this,
            [this, pcId, password](const CoreResult<AppPtr>& a) -> QFuture<Outcome<SessionPtr>> {
              if (!a) return ready(Outcome<SessionPtr>(std::unexpected(ZelkError::from(a.error()))));
              // The session keeps the id as the caller gave it, spaces included, while the engine
              // gets it without spaces.
              return (*a)->connect(withoutSpaces(pcId), password).then(this, [pcId](CoreResult<std::shared_ptr<ZelkSessionImpl>> s) {
                return toOutcome(std::move(s), [&](std::shared_ptr<ZelkSessionImpl> impl) {
                  return SessionPtr(std::make_shared<CoreSession>(pcId, std::move(impl)));
                });
              });
            })
      .unwrap();
}

QFuture<Outcome<PairingCodeInfo>> CoreRemoteService::startPairing() {
  return app().then(this, [](const CoreResult<AppPtr>& a) -> Outcome<PairingCodeInfo> {
    if (!a) return std::unexpected(ZelkError::from(a.error()));
    return toOutcome((*a)->startPairing(),
                     [](const FfiPairingCode& c) { return PairingCodeInfo{c.display, fromUnixSeconds(c.expiresAt)}; });
  });
}

QFuture<Done> CoreRemoteService::cancelPairing() {
  return app().then(this, [](const CoreResult<AppPtr>& a) -> Done {
    auto r = a ? (*a)->cancelPairing() : CoreResult<Unit>(std::unexpected(a.error()));
    if (!r) debugLog(QStringLiteral("[zelk-ffi] cancelPairing failed: ") + r.error().toString());
    // Always reports success: a failed cancel is only logged.
    return {};
  });
}

QFuture<Done> CoreRemoteService::unpairDevice(const QString& key) {
  return app().then(this, [key](const CoreResult<AppPtr>& a) -> Done {
    if (!a) return std::unexpected(ZelkError::from(a.error()));
    auto r = (*a)->unpairDevice(key);
    if (!r) return std::unexpected(ZelkError::from(r.error()));
    return {};
  });
}

QFuture<Done> CoreRemoteService::setSessionPassword(const QString& password) {
  return app().then(this, [this, password](const CoreResult<AppPtr>& a) -> Done {
    if (!a) return std::unexpected(ZelkError::from(a.error()));
    if (auto r = (*a)->setSessionPassword(password); !r) {
      // The core's only refusal is an empty password; the log keeps its own words.
      if (r.error().kind != CoreError::Kind::Core) return toDone(r);
      debugLog(QStringLiteral("[zelk-ffi] session password refused: ") + r.error().message);
      return std::unexpected(ZelkError(QStringLiteral("error"), QStringLiteral("Set an access password first.")));
    }
    // Only a non-empty password counts toward arming hosting in personal mode; clearing it does
    // not stop hosting that is already running.
    if (!password.isEmpty()) {
      hasPassword_ = true;
      maybeArmHosting();
    }
    return {};
  });
}

// ---- hosting -------------------------------------------------------------------------

Broadcast<HostEvent>& CoreRemoteService::hostEvents() {
  // Requesting the broadcast is what asks for hosting; hosting starts now only if the other
  // conditions already hold.
  wantHosting_ = true;
  maybeArmHosting();
  return hostEvents_;
}

void CoreRemoteService::maybeArmHosting() {
  // armed_ makes this one-shot, so repeated calls start nothing new; later restarts go through
  // rearmHosting.
  if (armed_ || !wantHosting_ || (personal_ && !hasPassword_)) return;
  armed_ = true;
  armHosting();
}

void CoreRemoteService::armHosting() {
  if (disposed_) return;
  app().then(this, [this](const CoreResult<AppPtr>& a) {
    if (disposed_) return;
    if (!a) {
      // An engine that failed to start is retried after engineRetry, and each retry calls app()
      // and so makes a fresh start.
      QTimer::singleShot(timings_.engineRetry, this, [this] { armHosting(); });
      return;
    }
    if (!personal_) ensureHeartbeat(*a);
    // A previous hosting stream is cancelled before the new one replaces it, so only one stream
    // feeds onHostEvent.
    if (hosting_) hosting_->cancel();
    hosting_ = (*a)->startHosting();
    // When the stream completes, rearmHosting schedules a new round; stream errors are only
    // logged.
    hosting_->listen(
        this, [this](const FfiSessionEvent& e) { onHostEvent(e); },
        [](const CoreError& e) { debugLog(QStringLiteral("[zelk-ffi] hosting failed: ") + e.toString()); },
        [this] { rearmHosting(); });
  });
}

void CoreRemoteService::rearmHosting() {
  // rearmPending_ keeps a single timer outstanding even when both the ended event and the stream's
  // completion ask for a rearm.
  if (disposed_ || rearmPending_) return;
  rearmPending_ = true;
  QTimer::singleShot(timings_.rearm, this, [this] {
    rearmPending_ = false;
    armHosting();
  });
}

void CoreRemoteService::onHostEvent(const FfiSessionEvent& e) {
  const QString text = e.text.value_or(QString());
  switch (e.kind) {
    case FfiEventKind::incomingConnect:
      debugLog(QStringLiteral("[zelk-ffi] incoming connect from ") + text);
      // Only personal mode records the peer here; outside it the peer comes from the consent
      // request.
      if (personal_) hostPeer_ = text;
      break;
    case FfiEventKind::paired:
      debugLog(QStringLiteral("[zelk-ffi] device paired: ") + text);
      notices_.add(SecurityNotice{SecurityNoticeKind::paired, e.text.value_or(QStringLiteral("A device"))});
      break;
    case FfiEventKind::securityAlert:
      debugLog(QStringLiteral("[zelk-ffi] security alert: ") + text);
      notices_.add(SecurityNotice{SecurityNoticeKind::alert, text});
      break;
    case FfiEventKind::consentRequested: {
      // A consent request without text is reported as coming from peer unknown.
      const QString peer = e.text.value_or(QStringLiteral("unknown"));
      hostPeer_ = peer;
      hostEvents_.add(HostEvent{QStringLiteral("Technician ") + peer, peer});
      break;
    }
    case FfiEventKind::authenticated:
      // In personal mode the shown name is looked up among the paired devices by pairedName.
      hostSession_.add(HostSessionState{true, personal_ ? pairedName(hostPeer_) : QStringLiteral("Technician ") + hostPeer_});
      break;
    case FfiEventKind::ended:
      debugLog(QStringLiteral("[zelk-ffi] host round ended: ") + text);
      hostSession_.add(HostSessionState{false, {}});
      // Outside personal mode the next round is scheduled straight from the ended event.
      if (!personal_) rearmHosting();
      break;
    case FfiEventKind::error:
      debugLog(QStringLiteral("[zelk-ffi] host error: ") + text);
      break;
    default:
      break;
  }
}

QString CoreRemoteService::pairedName(const QString& peer) {
  const QString p = peer.toLower();
  const QString fallback = QStringLiteral("a paired device");
  // An empty peer and an engine that never started both give the fallback name.
  if (p.isEmpty() || !lastApp_) return fallback;
  auto devices = lastApp_->pairedDevices();
  if (!devices) {
    debugLog(QStringLiteral("[zelk-ffi] pairedDevices failed: ") + devices.error().toString());
    return fallback;
  }
  for (const auto& d : *devices)
    if (d.key.toLower().startsWith(p)) return d.name;
  return fallback;
}

void CoreRemoteService::ensureHeartbeat(const AppPtr&) {
  if (disposed_ || heartbeat_) return;
  // One beat is sent at once; the timer then repeats at the heartbeat interval until dispose stops
  // it.
  beat();
  heartbeat_ = new QTimer(this);
  QObject::connect(heartbeat_, &QTimer::timeout, this, &CoreRemoteService::beat);
  heartbeat_->start(timings_.heartbeat);
}

void CoreRemoteService::beat() {
  if (disposed_ || !lastApp_) return;
  auto id = lastApp_->myId();
  if (!id) {
    debugLog(QStringLiteral("[zelk-ffi] heartbeat failed: ") + id.error().toString());
    return;
  }
  // No heartbeat is sent while the id is empty or reads offline.
  if (id->isEmpty() || *id == QStringLiteral("offline")) return;
  ApiClient::instance().heartbeat(*id).then(this, [](const ApiResult& r) {
    if (!r) debugLog(QStringLiteral("[zelk-ffi] heartbeat failed: ") + r.error().message);
  });
}

void CoreRemoteService::dispose() {
  // Guarded so that the destructor's call after an explicit dispose does nothing; the timers and
  // hosting callbacks also check disposed_.
  if (disposed_) return;
  disposed_ = true;
  if (heartbeat_) heartbeat_->stop();
  if (hosting_) hosting_->cancel();
  hostEvents_.close();
  hostSession_.close();
  notices_.close();
}

}  // namespace zelk::app
