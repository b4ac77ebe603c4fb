// SecretBackend: the desktop's secret store (the Secret Service through
// QtKeychain), behind a small interface so tests can stand in a refusing or
// absent one. A missing entry reads as an empty text; deleting a missing
// entry succeeds. A failure tells a desktop without a keyring from a keyring
// that refused, and names its cause in words a person can act on.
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

// Why the secret store did not do what was asked.
struct SecretError {
  enum class Kind {
    NoKeyring,  // none runs here (no session bus, or no Secret Service on it)
    Failed,     // a keyring runs but refused or failed
  };
  Kind kind = Kind::Failed;
  QString cause;   // for the user: "no keyring is running"
  QString detail;  // what the system said, for the debug log; may be empty

  QString logText() const { return detail.isEmpty() ? cause : cause + QStringLiteral(" (") + detail + u')'; }
};

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual QFuture<std::expected<QString, SecretError>> read(const QString& key) = 0;
  virtual QFuture<std::expected<void, SecretError>> write(const QString& key, const QString& value) = 0;
  virtual QFuture<std::expected<void, SecretError>> remove(const QString& key) = 0;
};

// Entries under the service name "Brevane"; never falls back to plain files.
class KeychainBackend final : public SecretBackend {
 public:
  explicit KeychainBackend(QString service = QStringLiteral("Brevane")) : service_(std::move(service)) {}
  QFuture<std::expected<QString, SecretError>> read(const QString& key) override;
  QFuture<std::expected<void, SecretError>> write(const QString& key, const QString& value) override;
  QFuture<std::expected<void, SecretError>> remove(const QString& key) override;

  // Why `bus` offers no keyring: no session bus, or no Secret Service on it;
  // nothing when one is there. (QtKeychain only says "Unknown error" then.)
  static std::optional<QString> missingKeyring(const QDBusConnection& bus);

 private:
  QString service_;
};

}  // namespace zelk::app
