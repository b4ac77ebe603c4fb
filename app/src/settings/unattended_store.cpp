/*
 * Loads and saves the unattended-access settings. The flags and the allow-list go straight to
 * QSettings, and the password goes through the SecretBackend. load fills the flags at once and
 * then reads the secret. If that read is empty or fails, it takes a plain-text password from the
 * fallback key, moves it into the secret store and removes it once the store accepts it.
 * storeSecret is the single path to the backend and keeps passwordInSecureStorage_ matching the
 * last result. Each setter syncs the preferences immediately.
 */
#include "settings/unattended_store.h"

#include "base/async.h"
#include "base/debug_log.h"

namespace zelk::app {
namespace {
const QString kFallbackKey = QStringLiteral("unattended_password_fallback");
const QString kSecretKey = QStringLiteral("unattended_password");
// The error used when no SecretBackend was given, so load and storeSecret follow their normal
// failure path.
SecretError noStorage() { return {SecretError::Kind::Failed, QStringLiteral("no secure storage"), {}}; }
}  // namespace

QFuture<std::shared_ptr<UnattendedStore>> UnattendedStore::load(std::shared_ptr<QSettings> prefs,
                                                                std::shared_ptr<SecretBackend> secrets,
                                                                QObject* context) {
  if (!prefs) debugLog(QStringLiteral("[unattended] preferences store unavailable"));
  auto s = std::make_shared<UnattendedStore>(prefs, secrets);
  if (prefs) {
    s->enabled_ = prefs->value("unattended_enabled", false).toBool();
    s->startupEntry_ = prefs->value("unattended_startup", false).toBool();
    const QString list = prefs->value("unattended_allowlist").toString();
    if (!list.isEmpty()) s->allowlist_ = TechnicianEntry::decodeList(list);
  }
  // Without a backend, the read is an already-finished failure, so the continuation below runs the
  // same way in both cases.
  auto secure = secrets ? secrets->read(kSecretKey) : ready(std::expected<QString, SecretError>(std::unexpected(noStorage())));
  // Both branches return a future, and unwrap flattens the nested future into the one load
  // returns.
  return secure.then(context, [s, context](const std::expected<QString, SecretError>& r) {
    if (r && !r->isEmpty()) {
      s->password_ = *r;
      s->passwordInSecureStorage_ = true;
      return ready(s);
    }
    // Failures are logged only when a backend exists; the no-backend case is expected.
    if (!r && s->secrets_) debugLog(QStringLiteral("[unattended] secure read failed: ") + r.error().logText());
    const QString fallback = s->prefs_ ? s->prefs_->value(kFallbackKey).toString() : QString();
    s->password_ = fallback;
    s->passwordInSecureStorage_ = false;
    // An empty fallback means there is nothing to move, and the password stays empty.
    if (fallback.isEmpty()) return ready(s);
    // An old plain-text password: move it into the secret store.
    return s->storeSecret(fallback).then(context, [s](bool stored) {
      // The plain-text copy is removed only after the secret store confirms the write. Otherwise
      // it stays, so the next load tries again.
      if (stored) s->removeFallback();
      else debugLog(QStringLiteral("[unattended] the old password stays in the preferences until the secret store takes it"));
      return s;
    });
  }).unwrap();
}

void UnattendedStore::setEnabled(bool on) {
  enabled_ = on;
  // The comma expression runs setValue and then sync, both only when prefs_ exists. sync writes
  // the change immediately.
  if (prefs_) prefs_->setValue("unattended_enabled", on), prefs_->sync();
}

void UnattendedStore::setStartWithWindows(bool on) {
  startupEntry_ = on;
  if (prefs_) prefs_->setValue("unattended_startup", on), prefs_->sync();
}

void UnattendedStore::setAllowlist(const QList<TechnicianEntry>& list) {
  allowlist_ = list;
  if (prefs_) prefs_->setValue("unattended_allowlist", TechnicianEntry::encodeList(allowlist_)), prefs_->sync();
}

void UnattendedStore::removeFallback() {
  if (prefs_) prefs_->remove(kFallbackKey), prefs_->sync();
}

QFuture<bool> UnattendedStore::setPassword(const QString& password) {
  password_ = password;
  // The plain-text copy never outlives a new password, stored or not.
  return storeSecret(password).then(&context_, [this](bool stored) {
    // Runs whether or not the store succeeded; on failure, the new password is kept only in
    // memory.
    removeFallback();
    return stored;
  });
}

QFuture<bool> UnattendedStore::storeSecret(const QString& password) {
  // An empty password deletes the secret entry, and KeychainBackend counts an already-missing
  // entry as deleted.
  auto op = !secrets_ ? ready(std::expected<void, SecretError>(std::unexpected(noStorage())))
            : password.isEmpty() ? secrets_->remove(kSecretKey)
                                 : secrets_->write(kSecretKey, password);
  return op.then(&context_, [this](const std::expected<void, SecretError>& r) {
    passwordInSecureStorage_ = r.has_value();
    if (!r) debugLog(QStringLiteral("[unattended] password not stored securely, kept in memory: ") + r.error().logText());
    return r.has_value();
  });
}

}  // namespace zelk::app
