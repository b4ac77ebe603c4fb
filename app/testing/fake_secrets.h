// A secret store for tests that keeps entries in memory and can refuse
// writes, deletes or reads, as a desktop without a keyring does.
#pragma once

#include "settings/secret_backend.h"

#include <QHash>

namespace zelk::app::testing {

class FakeSecrets : public SecretBackend {
 public:
  QHash<QString, QString> entries;
  bool refuseWrites = false, refuseDeletes = false, refuseReads = false;

  static std::shared_ptr<FakeSecrets> none() {
    auto s = std::make_shared<FakeSecrets>();
    s->refuseWrites = s->refuseDeletes = s->refuseReads = true;
    return s;
  }

  QFuture<std::expected<QString, QString>> read(const QString& key) override {
    if (refuseReads) return QtFuture::makeReadyFuture(std::expected<QString, QString>(std::unexpected(QString("locked"))));
    return QtFuture::makeReadyFuture(std::expected<QString, QString>(entries.value(key)));
  }
  QFuture<std::expected<void, QString>> write(const QString& key, const QString& value) override {
    if (refuseWrites) return QtFuture::makeReadyFuture(std::expected<void, QString>(std::unexpected(QString("refused"))));
    entries.insert(key, value);
    return QtFuture::makeReadyFuture(std::expected<void, QString>());
  }
  QFuture<std::expected<void, QString>> remove(const QString& key) override {
    if (refuseDeletes) return QtFuture::makeReadyFuture(std::expected<void, QString>(std::unexpected(QString("refused"))));
    entries.remove(key);
    return QtFuture::makeReadyFuture(std::expected<void, QString>());
  }
};

}  // namespace zelk::app::testing
