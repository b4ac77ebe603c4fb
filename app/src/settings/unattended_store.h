// UnattendedStore: the unattended-access settings (enabled flag, allow-list,
// password) and the start-at-login flag. Flags and the list live in the
// preferences; the password only in the secret store (an older plain-text
// fallback found in the preferences is moved into the secret store and
// removed).
//
// THREADING: event loop; operations finish on the loop.
#pragma once

#include "settings/secret_backend.h"
#include "settings/technician_entry.h"

#include <QFuture>
#include <QObject>
#include <QSettings>

#include <memory>

namespace zelk::app {

class UnattendedStore {
 public:
  UnattendedStore(std::shared_ptr<QSettings> prefs, std::shared_ptr<SecretBackend> secrets)
      : prefs_(std::move(prefs)), secrets_(std::move(secrets)) {}

  static QFuture<std::shared_ptr<UnattendedStore>> load(std::shared_ptr<QSettings> prefs,
                                                        std::shared_ptr<SecretBackend> secrets, QObject* context);

  bool enabled() const { return enabled_; }
  bool startupEntry() const { return startupEntry_; }
  const QString& password() const { return password_; }
  bool passwordInSecureStorage() const { return passwordInSecureStorage_; }
  const QList<TechnicianEntry>& allowlist() const { return allowlist_; }

  void setEnabled(bool on);
  void setStartWithWindows(bool on);
  void setAllowlist(const QList<TechnicianEntry>& list);
  // Finishes with whether the secret store took the password.
  QFuture<bool> setPassword(const QString& password);

 private:
  QFuture<bool> storeSecret(const QString& password);
  void removeFallback();

  std::shared_ptr<QSettings> prefs_;
  std::shared_ptr<SecretBackend> secrets_;
  bool enabled_ = false;
  bool startupEntry_ = false;
  QString password_;
  bool passwordInSecureStorage_ = false;
  QList<TechnicianEntry> allowlist_;
  QObject context_;
};

}  // namespace zelk::app
