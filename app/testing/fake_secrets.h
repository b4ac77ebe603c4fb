// A secret store for tests that keeps entries in memory and can refuse
// writes, deletes or reads, as a desktop without a keyring does.
#pragma once

#include "settings/secret_backend.h"

#include <QHash>

namespace zelk::app::testing {

// Keeps entries in a QHash and answers each call with an already finished future; a set refuse
// flag makes its operation fail without touching the entries.
class FakeSecrets : public SecretBackend {
 public:
  QHash<QString, QString> entries;
  bool refuseWrites = false, refuseDeletes = false, refuseReads = false;

  // A store whose reads, writes and deletes all fail.
  static std::shared_ptr<FakeSecrets> none() {
    auto s = std::make_shared<FakeSecrets>();
    s->refuseWrites = s->refuseDeletes = s->refuseReads = true;
    return s;
  }

  QFuture<std::expected<QString, SecretError>> read(const QString& key) override {
    if (refuseReads) return QtFuture::makeReadyFuture(std::expected<QString, SecretError>(std::unexpected(refusal("locked"))));
    // A key never written reads as an empty string, not as an error.
    return QtFuture::makeReadyFuture(std::expected<QString, SecretError>(entries.value(key)));
  }
  QFuture<std::expected<void, SecretError>> write(const QString& key, const QString& value) override {
    if (refuseWrites) return QtFuture::makeReadyFuture(std::expected<void, SecretError>(std::unexpected(refusal("refused"))));
    entries.insert(key, value);
    return QtFuture::makeReadyFuture(std::expected<void, SecretError>());
  }
  QFuture<std::expected<void, SecretError>> remove(const QString& key) override {
    if (refuseDeletes) return QtFuture::makeReadyFuture(std::expected<void, SecretError>(std::unexpected(refusal("refused"))));
    entries.remove(key);
    return QtFuture::makeReadyFuture(std::expected<void, SecretError>());
  }

 private:
  // Every refusal has kind Failed and carries the given cause text.
  static SecretError refusal(const char* cause) { return {SecretError::Kind::Failed, QString::fromLatin1(cause), {}}; }
};

}  // namespace zelk::app::testing
