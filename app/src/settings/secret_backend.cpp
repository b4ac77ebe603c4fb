/*
 * Wraps QtKeychain's read, write and delete jobs as futures of std::expected results for
 * KeychainBackend. runJob creates a job that deletes itself, connects its finished signal to a
 * promise, and lets each method's lambda turn the finished job into a result. Failures go through
 * failure(), which first asks the session bus whether a Secret Service exists at all, so a missing
 * keyring is reported as NoKeyring instead of QtKeychain's generic error. read treats a missing
 * entry as an empty string and remove treats it as done.
 */
#include "settings/secret_backend.h"

#include "base/async.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>

#include <qt6keychain/keychain.h>

namespace zelk::app {
namespace {

// Starts one keychain job and finishes with `read(job)` when it is done.
template <class Job, class T, class Read>
QFuture<T> runJob(const QString& service, const QString& key, Read read, const QString* text = nullptr) {
  // p is captured by value in the finished handler below, which fulfils the future this function
  // returns.
  SharedPromise<T> p;
  auto* job = new Job(service);
  // With auto-delete, QtKeychain frees the job after it emits finished, so the handler must use
  // the job pointer only during its own call.
  job->setAutoDelete(true);
  job->setInsecureFallback(false);  // never plain files
  job->setKey(key);
  // Only a write carries data, and text is dereferenced only here, so read and remove may leave it
  // null.
  if constexpr (std::is_same_v<Job, QKeychain::WritePasswordJob>) job->setTextData(*text);
  // Using the job as the connection context ties the handler's lifetime to the job's.
  QObject::connect(job, &QKeychain::Job::finished, job, [p, job, read] { p.finish(read(job)); });
  job->start();
  return p.future();
}

const QString kSecretService = QStringLiteral("org.freedesktop.secrets");
const QString kNoKeyring = QStringLiteral("no keyring is running");

// The job's failure, its cause in the user's words: without a keyring
// QtKeychain only says "Unknown error", and the bus's own words mean little.
SecretError failure(QKeychain::Job* job) {
  using Kind = SecretError::Kind;
  // The bus check comes first. When no keyring exists, this outranks whatever error code the job
  // reports, and the bus's reason becomes the detail.
  if (auto missing = KeychainBackend::missingKeyring(QDBusConnection::sessionBus())) return {Kind::NoKeyring, kNoKeyring, *missing};
  switch (job->error()) {
    case QKeychain::NoBackendAvailable: return {Kind::NoKeyring, kNoKeyring, job->errorString()};
    case QKeychain::AccessDeniedByUser: return {Kind::Failed, QStringLiteral("the keyring was not unlocked"), job->errorString()};
    case QKeychain::AccessDenied: return {Kind::Failed, QStringLiteral("the keyring refused access"), job->errorString()};
    // Any other error uses the job's own message as the cause and leaves the detail empty.
    default: return {Kind::Failed, job->errorString(), {}};
  }
}

// missingIsFine lets remove count an absent entry as done; write passes false, so a missing entry
// there is a failure.
std::expected<void, SecretError> outcome(QKeychain::Job* job, bool missingIsFine) {
  if (job->error() == QKeychain::NoError || (missingIsFine && job->error() == QKeychain::EntryNotFound)) return {};
  return std::unexpected(failure(job));
}

}  // namespace

std::optional<QString> KeychainBackend::missingKeyring(const QDBusConnection& bus) {
  // Example: a disconnected bus whose last error message is non-empty gives "no session bus: "
  // followed by that message; an empty message gives just "no session bus".
  if (!bus.isConnected()) {
    const QString why = bus.lastError().message();
    return QStringLiteral("no session bus") + (why.isEmpty() ? QString() : QStringLiteral(": ") + why);
  }
  auto* names = bus.interface();
  if (!names) return QStringLiteral("no session bus");
  // A Secret Service that is already registered counts as present, and so does one the bus could
  // start on demand (checked next).
  if (names->isServiceRegistered(kSecretService).value()) return std::nullopt;
  const QDBusReply<QStringList> activatable = names->activatableServiceNames();
  if (activatable.isValid() && activatable.value().contains(kSecretService)) return std::nullopt;
  return QStringLiteral("no Secret Service on the session bus");
}

QFuture<std::expected<QString, SecretError>> KeychainBackend::read(const QString& key) {
  return runJob<QKeychain::ReadPasswordJob, std::expected<QString, SecretError>>(
      service_, key, [](QKeychain::ReadPasswordJob* job) -> std::expected<QString, SecretError> {
        // A missing entry is not an error here; callers read an empty string as "nothing stored".
        if (job->error() == QKeychain::EntryNotFound) return QString();
        if (job->error() != QKeychain::NoError) return std::unexpected(failure(job));
        return job->textData();
      });
}

QFuture<std::expected<void, SecretError>> KeychainBackend::write(const QString& key, const QString& value) {
  return runJob<QKeychain::WritePasswordJob, std::expected<void, SecretError>>(
      service_, key, [](QKeychain::Job* job) { return outcome(job, false); }, &value);
}

QFuture<std::expected<void, SecretError>> KeychainBackend::remove(const QString& key) {
  return runJob<QKeychain::DeletePasswordJob, std::expected<void, SecretError>>(
      service_, key, [](QKeychain::Job* job) { return outcome(job, true); });
}

}  // namespace zelk::app
