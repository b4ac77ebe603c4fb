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
  SharedPromise<T> p;
  auto* job = new Job(service);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);  // never plain files
  job->setKey(key);
  if constexpr (std::is_same_v<Job, QKeychain::WritePasswordJob>) job->setTextData(*text);
  QObject::connect(job, &QKeychain::Job::finished, job, [p, job, read] { p.finish(read(job)); });
  job->start();
  return p.future();
}

const QString kSecretService = QStringLiteral("org.freedesktop.secrets");

// The job's failure with its cause: without a keyring QtKeychain only says "Unknown error".
QString failure(QKeychain::Job* job) {
  if (auto missing = KeychainBackend::missingKeyring(QDBusConnection::sessionBus()))
    return QStringLiteral("no keyring is available (%1)").arg(*missing);
  return job->errorString();
}

std::expected<void, QString> outcome(QKeychain::Job* job, bool missingIsFine) {
  if (job->error() == QKeychain::NoError || (missingIsFine && job->error() == QKeychain::EntryNotFound)) return {};
  return std::unexpected(failure(job));
}

}  // namespace

std::optional<QString> KeychainBackend::missingKeyring(const QDBusConnection& bus) {
  if (!bus.isConnected()) {
    const QString why = bus.lastError().message();
    return QStringLiteral("no session bus") + (why.isEmpty() ? QString() : QStringLiteral(": ") + why);
  }
  auto* names = bus.interface();
  if (!names) return QStringLiteral("no session bus");
  if (names->isServiceRegistered(kSecretService).value()) return std::nullopt;
  const QDBusReply<QStringList> activatable = names->activatableServiceNames();
  if (activatable.isValid() && activatable.value().contains(kSecretService)) return std::nullopt;
  return QStringLiteral("no Secret Service on the session bus");
}

QFuture<std::expected<QString, QString>> KeychainBackend::read(const QString& key) {
  return runJob<QKeychain::ReadPasswordJob, std::expected<QString, QString>>(
      service_, key, [](QKeychain::ReadPasswordJob* job) -> std::expected<QString, QString> {
        if (job->error() == QKeychain::EntryNotFound) return QString();
        if (job->error() != QKeychain::NoError) return std::unexpected(failure(job));
        return job->textData();
      });
}

QFuture<std::expected<void, QString>> KeychainBackend::write(const QString& key, const QString& value) {
  return runJob<QKeychain::WritePasswordJob, std::expected<void, QString>>(
      service_, key, [](QKeychain::Job* job) { return outcome(job, false); }, &value);
}

QFuture<std::expected<void, QString>> KeychainBackend::remove(const QString& key) {
  return runJob<QKeychain::DeletePasswordJob, std::expected<void, QString>>(
      service_, key, [](QKeychain::Job* job) { return outcome(job, true); });
}

}  // namespace zelk::app
