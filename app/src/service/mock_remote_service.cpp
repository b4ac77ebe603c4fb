/*
 * Simulates the remote service and its sessions in-process, driven by timers set from MockTimings.
 * A session sends empty frames and random stats on its timers, answers chat after a delay and
 * steps file transfers forward. The service keeps pinned PCs and paired devices in lists, accepts
 * only kPairingCode, and adds a demo device when the pairing timer fires after startPairing.
 * disconnect and dispose close the broadcasts, which the pending transfer and pairing callbacks
 * check before doing anything.
 */
#include "service/mock_remote_service.h"
#include "util/format.h"

#include "base/async.h"

#include <QRegularExpression>

namespace zelk::app {
namespace {

// A 3 MiB file sent in 512 KiB steps: progress at 0, 524288, … up to 3145728 (seven events), then
// a done event.
constexpr std::int64_t kMockFileSize = 3'145'728;
constexpr std::int64_t kMockFileStep = 524'288;

}  // namespace

// ---- MockSession ----------------------------------------------------------

MockSession::MockSession(QString pcId, MockTimings timings) : pcId_(std::move(pcId)), timings_(timings) {
  connect(&frameTimer_, &QTimer::timeout, this, [this] { frames_.add(QImage()); });
  connect(&statsTimer_, &QTimer::timeout, this, [this] {
    // Gives fps from 28 up to just under 34, rtt from 18 to 39 ms, and 2400 to 4199 kbps.
    stats_.add(SessionStats{28 + random_.bounded(6) + random_.generateDouble(), 18 + static_cast<int>(random_.bounded(22)),
                            2400 + static_cast<int>(random_.bounded(1800))});
  });
  frameTimer_.start(timings_.frame);
  statsTimer_.start(timings_.stats);
}

QString MockSession::replyFor(const QString& sent) {
  // The reply is picked by text length modulo 5: "hello" (5 characters) gives case 0.
  switch (sent.size() % 5) {
    case 0: return QStringLiteral("Okay, I see it now.");
    case 1: return QStringLiteral("Done \u2014 should I click that?");
    case 2: return QStringLiteral("Thanks, that fixed it!");
    case 3: return QStringLiteral("One moment, the screen is loading.");
    default: return QStringLiteral("Yes, go ahead.");
  }
}

void MockSession::sendChat(const QString& text) {
  chat_.add(ChatMessage{text, QDateTime::currentDateTime(), true});
  // The reply is chosen now and captured; the timer has this session as its context, so it does
  // not fire after the session is destroyed.
  QTimer::singleShot(timings_.chatReply, this, [this, reply = replyFor(text)] {
    chat_.add(ChatMessage{reply, QDateTime::currentDateTime(), false});
  });
}

QFuture<Done> MockSession::sendFile(const QString& path) {
  // Keeps the last path component, splitting on either slash or backslash.
  const QString name = path.split(QRegularExpression(QStringLiteral("[/\\\\]"))).last();
  SharedPromise<Done> promise;
  fileStep(name, path, 0, promise);
  return promise.future();
}

// Every step reschedules itself; once the transfers stream is closed, the promise still finishes
// with Done and stepping stops.
void MockSession::fileStep(QString name, QString path, std::int64_t done, SharedPromise<Done> promise) {
  QTimer::singleShot(timings_.fileStep, this, [=, this] {
    if (transfers_.isClosed()) return promise.finish(Done{});
    const QString id = QStringLiteral("mock-") + name;
    transfers_.add(FileTransfer{id, name, done, kMockFileSize, false, FileTransferState::progress, {}, {}});
    // Steps until done reaches kMockFileSize; that last step sends a full-size progress event,
    // then the done event with the path.
    if (done < kMockFileSize) return fileStep(name, path, done + kMockFileStep, promise);
    transfers_.add(FileTransfer{id, name, kMockFileSize, kMockFileSize, false, FileTransferState::done, path, {}});
    promise.finish(Done{});
  });
}

QFuture<Done> MockSession::reboot(bool) {
  return after(this, timings_.reboot).then(this, [] { return Done{}; });
}

void MockSession::disconnect() {
  ended_.finish(QStringLiteral("You disconnected."));
  frameTimer_.stop();
  statsTimer_.stop();
  frames_.close();
  chat_.close();
  stats_.close();
  transfers_.close();
}

// ---- MockRemoteService ----------------------------------------------------

MockRemoteService::MockRemoteService(MockTimings timings) : timings_(timings) {
  pairingTimer_.setSingleShot(true);
  QObject::connect(&pairingTimer_, &QTimer::timeout, this, &MockRemoteService::onPairingTimer);
}

QFuture<QString> MockRemoteService::myId() { return ready(QString::fromLatin1(kMyId)); }
QFuture<QString> MockRemoteService::fingerprint() { return ready(QString::fromLatin1(kFingerprint)); }
QFuture<QList<PinnedPc>> MockRemoteService::myPcs() { return ready(pinned_); }
QFuture<QList<PairedDeviceInfo>> MockRemoteService::pairedDevices() { return ready(paired_); }

QFuture<bool> MockRemoteService::endHostSession() {
  hostSession_.add(HostSessionState{false, {}});
  return ready(true);
}

QFuture<Outcome<PinnedPc>> MockRemoteService::pairWithPc(const QString& code, const QString& pcId, const QString& name) {
  return after(this, timings_.pair).then(this, [this, code, pcId, name]() -> Outcome<PinnedPc> {
    // Spaces in the code and the PC id are ignored, so "111 222 333" and "111222333" are the same
    // entry, and pairing again replaces it.
    if (withoutSpaces(code) != QLatin1String(kPairingCode))
      return std::unexpected(ZelkError("auth_failed", "wrong pairing code"));
    PinnedPc pc{withoutSpaces(pcId), name, QString::fromLatin1(kPcFingerprint)};
    pinned_.removeIf([&](const PinnedPc& p) { return p.id == pc.id; });
    pinned_.append(pc);
    return pc;
  });
}

QFuture<Done> MockRemoteService::forgetPc(const QString& pcId) {
  const QString id = withoutSpaces(pcId);
  pinned_.removeIf([&](const PinnedPc& p) { return p.id == id; });
  return ready(Done{});
}

QFuture<Outcome<SessionPtr>> MockRemoteService::connect(const QString& pcId, const QString& password) {
  return after(this, timings_.connect).then(this, [this, pcId, password]() -> Outcome<SessionPtr> {
    const QString id = withoutSpaces(pcId);
    // A PC must be pinned first; after that any non-empty password is accepted.
    if (std::none_of(pinned_.begin(), pinned_.end(), [&](const PinnedPc& p) { return p.id == id; }))
      return std::unexpected(ZelkError("not_paired_locally", "no pinned key for this PC"));
    if (password.isEmpty()) return std::unexpected(ZelkError("auth_failed", "wrong password"));
    // The session keeps the PC id as it was given, spaces included.
    return SessionPtr(std::make_shared<MockSession>(pcId, timings_));
  });
}

QFuture<Outcome<PairingCodeInfo>> MockRemoteService::startPairing() {
  QString digits;
  // Eight random digits, shown as two groups of four, expiring 300 seconds from now.
  for (int i = 0; i < 8; ++i) digits += QChar(u'0' + random_.bounded(10));
  PairingCodeInfo info{digits.left(4) + u' ' + digits.right(4), QDateTime::currentDateTime().addSecs(300)};
  currentCode_ = info.code;
  // Starting again restarts the timer and replaces the current code.
  pairingTimer_.start(timings_.simulatedPairing);
  return ready(Outcome<PairingCodeInfo>(info));
}

void MockRemoteService::onPairingTimer() {
  // Does nothing after cancelPairing (no current code) or dispose (notices closed).
  if (!currentCode_ || notices_.isClosed()) return;
  currentCode_.reset();
  // The key is "demo" followed by the list's current size.
  paired_.append(PairedDeviceInfo{QStringLiteral("demo") + QString::number(paired_.size()),
                                  QString::fromLatin1(kDeviceFingerprint), QString::fromLatin1(kDeviceName),
                                  QDateTime::currentDateTime(), std::nullopt});
  notices_.add(SecurityNotice{SecurityNoticeKind::paired, QString::fromLatin1(kDeviceName)});
}

QFuture<Done> MockRemoteService::cancelPairing() {
  pairingTimer_.stop();
  currentCode_.reset();
  return ready(Done{});
}

QFuture<Done> MockRemoteService::unpairDevice(const QString& key) {
  paired_.removeIf([&](const PairedDeviceInfo& d) { return d.key == key; });
  return ready(Done{});
}

// The password is ignored and always accepted.
QFuture<Done> MockRemoteService::setSessionPassword(const QString&) { return ready(Done{}); }

void MockRemoteService::dispose() {
  pairingTimer_.stop();
  hostEvents_.close();
  hostSession_.close();
  notices_.close();
}

}  // namespace zelk::app
