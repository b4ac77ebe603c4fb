// SecretStore: passwords in the desktop's secret store, with an in-memory
// copy of what this run wrote as the fallback when the secret store refuses
// (or there is none, as on a headless machine); never plain files. While it
// refuses, memoryOnly() gives its cause so screens can say that passwords
// last only until the app closes. Keys: "access_password",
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
  // No backend: memory only, by choice (tests), so memoryOnly() stays empty.
  explicit SecretStore(std::shared_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}

  static QFuture<std::shared_ptr<SecretStore>> load(std::shared_ptr<SecretBackend> backend, QObject* context);

  const QString& accessPassword() const { return accessPassword_; }
  QFuture<std::optional<QString>> pcPassword(const QString& pcId);
  // These give false when the secret store did not take the change (the value
  // is then kept in memory for this run; a failed delete is logged). Without
  // any keyring a delete has nothing to leave behind, so it succeeds.
  QFuture<bool> savePcPassword(const QString& pcId, const QString& password);
  QFuture<bool> forgetPcPassword(const QString& pcId);
  QFuture<bool> setAccessPassword(const QString& password);

  // Why what this run saves is kept in memory only (the secret store failed
  // or there is none), in the user's words; nothing once it took a change again.
  const std::optional<QString>& memoryOnly() const { return memoryOnly_; }

  static QString pcKey(const QString& pcId);
  QFuture<std::optional<QString>> read(const QString& key);
  QFuture<bool> write(const QString& key, const QString& value);

 private:
  std::shared_ptr<SecretBackend> backend_;
  QHash<QString, QString> memory_;
  QString accessPassword_;
  std::optional<QString> memoryOnly_;
  QObject context_;

  void failed(const SecretError& error);
};

}  // namespace zelk::app
