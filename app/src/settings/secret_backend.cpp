#include "settings/secret_backend.h"

#include "base/async.h"

#include <qt6keychain/keychain.h>

namespace zelk::app {

QFuture<std::expected<QString, QString>> KeychainBackend::read(const QString& key) {
  SharedPromise<std::expected<QString, QString>> p;
  auto* job = new QKeychain::ReadPasswordJob(service_);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);
  QObject::connect(job, &QKeychain::Job::finished, job, [p, job] {
    if (job->error() == QKeychain::NoError) p.finish(std::expected<QString, QString>(job->textData()));
    else if (job->error() == QKeychain::EntryNotFound) p.finish(std::expected<QString, QString>(QString()));
    else p.finish(std::expected<QString, QString>(std::unexpected(job->errorString())));
  });
  job->start();
  return p.future();
}

QFuture<std::expected<void, QString>> KeychainBackend::write(const QString& key, const QString& value) {
  SharedPromise<std::expected<void, QString>> p;
  auto* job = new QKeychain::WritePasswordJob(service_);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);
  job->setTextData(value);
  QObject::connect(job, &QKeychain::Job::finished, job, [p, job] {
    if (job->error() == QKeychain::NoError) p.finish(std::expected<void, QString>());
    else p.finish(std::expected<void, QString>(std::unexpected(job->errorString())));
  });
  job->start();
  return p.future();
}

QFuture<std::expected<void, QString>> KeychainBackend::remove(const QString& key) {
  SharedPromise<std::expected<void, QString>> p;
  auto* job = new QKeychain::DeletePasswordJob(service_);
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(key);
  QObject::connect(job, &QKeychain::Job::finished, job, [p, job] {
    if (job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound)
      p.finish(std::expected<void, QString>());
    else p.finish(std::expected<void, QString>(std::unexpected(job->errorString())));
  });
  job->start();
  return p.future();
}

}  // namespace zelk::app
