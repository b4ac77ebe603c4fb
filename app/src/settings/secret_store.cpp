/*
 * Keeps passwords in a SecretBackend, with memory_ holding each value this run wrote as the copy
 * that reads fall back to. load reads the access password before handing out the store. write
 * updates memory first and then the backend (remove for an empty value), and reports whether the
 * backend took the change. failed records the backend's cause in memoryOnly_, and the next backend
 * success clears it. Without a backend, memory alone serves reads and writes, and memoryOnly_
 * stays empty.
 */
#include "settings/secret_store.h"

#include "base/async.h"
#include "base/debug_log.h"

namespace zelk::app {

QFuture<std::shared_ptr<SecretStore>> SecretStore::load(std::shared_ptr<SecretBackend> backend, QObject* context) {
  auto store = std::make_shared<SecretStore>(std::move(backend));
  // store is captured, which keeps it alive until the read finishes. A failed or missing read
  // leaves the access password empty.
  return store->read(QStringLiteral("access_password")).then(context, [store](std::optional<QString> pw) {
    store->accessPassword_ = pw.value_or(QString());
    return store;
  });
}

// Example: PC ID "123 456" gives the key "pc_pw_123456". Only spaces are stripped, and only from a
// copy, so the caller's string is unchanged.
QString SecretStore::pcKey(const QString& pcId) { return QStringLiteral("pc_pw_") + QString(pcId).remove(QChar(u' ')); }

QFuture<std::optional<QString>> SecretStore::read(const QString& key) {
  auto fromMemory = [this, key]() -> std::optional<QString> {
    if (memory_.contains(key)) return memory_.value(key);
    return std::nullopt;
  };
  if (!backend_) return ready(fromMemory());
  // The continuation runs with context_, a QObject owned by this store, and it captures this.
  return backend_->read(key).then(&context_, [this, fromMemory](const std::expected<QString, SecretError>& r) {
    // A non-empty backend value wins. An empty one (a missing entry) or a failure falls back to
    // what this run wrote.
    if (r && !r->isEmpty()) return std::optional<QString>(*r);
    if (!r) {
      debugLog(QStringLiteral("[secrets] read failed: ") + r.error().logText());
      failed(r.error());
    }
    return fromMemory();
  });
}

QFuture<bool> SecretStore::write(const QString& key, const QString& value) {
  // Memory changes before the backend is asked, so a read that follows sees the new value even if
  // the backend then fails.
  if (value.isEmpty()) memory_.remove(key);
  else memory_.insert(key, value);
  if (!backend_) return ready(true);  // memory is the store, by choice
  auto op = value.isEmpty() ? backend_->remove(key) : backend_->write(key, value);
  return op.then(&context_, [this, deleting = value.isEmpty()](const std::expected<void, SecretError>& r) {
    if (r) {
      // Any backend success clears memoryOnly_, so the memory-only warning goes away.
      memoryOnly_.reset();
      return true;
    }
    failed(r.error());
    // Without a keyring the memory copy was the only one, and it is gone.
    if (deleting && r.error().kind == SecretError::Kind::NoKeyring) return true;
    // A delete that failed leaves the old secret in the store: say so.
    debugLog((deleting ? QStringLiteral("[secrets] delete failed: ") : QStringLiteral("[secrets] write failed, kept in memory: ")) +
             r.error().logText());
    return false;
  });
}

void SecretStore::failed(const SecretError& error) {
  // Only the first failure in a row is logged; later ones just replace the stored cause.
  if (!memoryOnly_)
    debugLog(QStringLiteral("[secrets] passwords are kept only until the app closes: ") + error.logText());
  memoryOnly_ = error.cause;
}

QFuture<std::optional<QString>> SecretStore::pcPassword(const QString& pcId) { return read(pcKey(pcId)); }
QFuture<bool> SecretStore::savePcPassword(const QString& pcId, const QString& password) {
  return write(pcKey(pcId), password);
}
QFuture<bool> SecretStore::forgetPcPassword(const QString& pcId) { return write(pcKey(pcId), QString()); }

QFuture<bool> SecretStore::setAccessPassword(const QString& password) {
  accessPassword_ = password;
  return write(QStringLiteral("access_password"), password);
}

}  // namespace zelk::app
