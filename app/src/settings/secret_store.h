// SecretStore: passwords in the desktop's secret store, with an in-memory
// copy of what this run wrote as the fallback when the secret store refuses
// (or there is none, as on a headless machine). Keys: "access_password",
// "pc_pw_<PC ID without spaces>".
//
// THREADING: event loop; operations finish on the loop.
#pragma once

#include "settings/secret_backend.h"

#include <QFuture>
#include <QHash>
#include <QObject>

#include <memory>
#include <optional>

namespace zelk::app {

class SecretStore {
 public:
  // No backend: memory only.
  explicit SecretStore(std::shared_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}

  static QFuture<std::shared_ptr<SecretStore>> load(std::shared_ptr<SecretBackend> backend, QObject* context);

  const QString& accessPassword() const { return accessPassword_; }
  QFuture<std::optional<QString>> pcPassword(const QString& pcId);
  // These give false when the secret store did not take the change (the value
  // is then kept in memory for this run; a failed delete is logged).
  QFuture<bool> savePcPassword(const QString& pcId, const QString& password);
  QFuture<bool> forgetPcPassword(const QString& pcId);
  QFuture<bool> setAccessPassword(const QString& password);

  static QString pcKey(const QString& pcId);
  QFuture<std::optional<QString>> read(const QString& key);
  QFuture<bool> write(const QString& key, const QString& value);

 private:
  std::shared_ptr<SecretBackend> backend_;
  QHash<QString, QString> memory_;
  QString accessPassword_;
  QObject context_;
};

}  // namespace zelk::app
