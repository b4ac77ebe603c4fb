// SecretBackend: the desktop's secret store (the Secret Service through
// QtKeychain), behind a small interface so tests can stand in a refusing or
// absent one. A missing entry reads as an empty text; deleting a missing
// entry succeeds. A failure's text names its cause.
//
// THREADING: event loop; each operation finishes on the loop.
#pragma once

#include <QFuture>
#include <QString>

#include <expected>
#include <memory>
#include <optional>

class QDBusConnection;

namespace zelk::app {

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual QFuture<std::expected<QString, QString>> read(const QString& key) = 0;
  virtual QFuture<std::expected<void, QString>> write(const QString& key, const QString& value) = 0;
  virtual QFuture<std::expected<void, QString>> remove(const QString& key) = 0;
};

// Entries under the service name "Brevane"; never falls back to plain files.
class KeychainBackend final : public SecretBackend {
 public:
  explicit KeychainBackend(QString service = QStringLiteral("Brevane")) : service_(std::move(service)) {}
  QFuture<std::expected<QString, QString>> read(const QString& key) override;
  QFuture<std::expected<void, QString>> write(const QString& key, const QString& value) override;
  QFuture<std::expected<void, QString>> remove(const QString& key) override;

  // Why `bus` offers no keyring: no session bus, or no Secret Service on it;
  // nothing when one is there. (QtKeychain only says "Unknown error" then.)
  static std::optional<QString> missingKeyring(const QDBusConnection& bus);

 private:
  QString service_;
};

}  // namespace zelk::app
