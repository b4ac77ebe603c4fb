// AppState: the desktop application's settings model, one per process. Plain
// settings live in the preferences (QSettings), passwords in SecretStore,
// unattended settings in UnattendedStore, start-at-login in WindowsStartup.
// Emits changed() after every change (never while loading).
//
// THREADING: event loop only.
#pragma once

#include "platform/windows_startup.h"
#include "settings/secret_store.h"
#include "settings/unattended_store.h"

#include <QObject>
#include <QSettings>

#include <memory>
#include <optional>

namespace zelk::app {

enum class AppRole { technician, customer };
enum class ThemeMode { system, light, dark };

QString textForm(AppRole role);  // "AppRole.<name>"

// Where the model's stores come from; tests hand their own.
struct AppStateStores {
  std::shared_ptr<QSettings> prefs;            // absent: nothing persists
  std::shared_ptr<SecretBackend> secrets;      // absent: memory only
  std::shared_ptr<WindowsStartup> startup;
  // The desktop's stores: QSettings "Brevane/zelkapp", the keychain, the XDG autostart folder.
  static AppStateStores platform();
};

class AppState : public QObject {
  Q_OBJECT
 public:
  AppState(std::shared_ptr<QSettings> prefs, std::shared_ptr<SecretStore> secrets,
           std::shared_ptr<UnattendedStore> unattended, std::shared_ptr<WindowsStartup> startup);

  static QFuture<std::shared_ptr<AppState>> load(AppStateStores stores, QObject* context);

  static QString defaultDeviceName();
  QString deviceName() const { return deviceName_.value_or(defaultDeviceName()); }
  QString displayName() const { return deviceName(); }
  const QString& rendezvousAddr() const { return rendezvousAddr_; }
  const QString& apiBaseUrl() const { return apiBaseUrl_; }
  AppRole role() const { return role_; }
  ThemeMode themeMode() const { return themeMode_; }
  QString accessPassword() const { return secrets_->accessPassword(); }
  bool hasAccessPassword() const { return !accessPassword().isEmpty(); }
  bool startWithWindows() const { return unattended_->startupEntry(); }

  SecretStore& secrets() { return *secrets_; }
  UnattendedStore& unattended() { return *unattended_; }
  WindowsStartup& startup() { return *startup_; }
  QSettings* preferences() const { return prefs_.get(); }

  void setDeviceName(const QString& name);
  void setRendezvousAddr(const QString& address);
  QFuture<void> setAccessPassword(const QString& password);
  struct Unattended {
    std::optional<bool> enabled = {};
    std::optional<QString> password = {};
    std::optional<QList<TechnicianEntry>> allowlist = {};
    std::optional<bool> startupEntry = {};
  };
  QFuture<void> setUnattended(Unattended changes);
  QFuture<void> refreshStartupState();

 signals:
  void changed();

 private:
  std::shared_ptr<QSettings> prefs_;
  std::shared_ptr<SecretStore> secrets_;
  std::shared_ptr<UnattendedStore> unattended_;
  std::shared_ptr<WindowsStartup> startup_;
  AppRole role_ = AppRole::technician;
  QString apiBaseUrl_;
  ThemeMode themeMode_ = ThemeMode::system;
  QString rendezvousAddr_;
  std::optional<QString> deviceName_;
};

}  // namespace zelk::app
