/*
 * Builds and updates AppState. platform() gathers the desktop stores. load() waits for
 * UnattendedStore, then SecretStore, then reads plain settings from the preferences into a new
 * AppState without emitting anything. Setters trim their input, write to the preferences when
 * there are any, and emit changed(). setUnattended() applies its optional parts in a fixed order
 * behind the password write.
 */
#include "settings/app_state.h"

#include "base/async.h"
#include "base/debug_log.h"
#include "build_config.h"

#include <QSysInfo>

namespace zelk::app {

QString textForm(AppRole role) {
  return role == AppRole::customer ? QStringLiteral("AppRole.customer") : QStringLiteral("AppRole.technician");
}

AppStateStores AppStateStores::platform() {
  AppStateStores s;
  auto prefs = std::make_shared<QSettings>(QStringLiteral("Brevane"), QStringLiteral("zelkapp"));
  // When the store reports an error, prefs stays null, so this run keeps settings in memory and
  // every setter skips its write.
  if (prefs->status() != QSettings::NoError)
    debugLog(QStringLiteral("preferences store unavailable, using in-memory settings: status %1").arg(prefs->status()));
  else
    s.prefs = prefs;
  s.secrets = std::make_shared<KeychainBackend>();
  s.startup = std::make_shared<WindowsStartup>();
  return s;
}

AppState::AppState(std::shared_ptr<QSettings> prefs, std::shared_ptr<SecretStore> secrets,
                   std::shared_ptr<UnattendedStore> unattended, std::shared_ptr<WindowsStartup> startup)
    : prefs_(std::move(prefs)),
      secrets_(secrets ? std::move(secrets) : std::make_shared<SecretStore>(nullptr)),
      unattended_(std::move(unattended)),
      startup_(startup ? std::move(startup) : std::make_shared<WindowsStartup>()),
      apiBaseUrl_(QString::fromUtf8(build::kApiBaseUrl)),
      rendezvousAddr_(QString::fromUtf8(build::kRendezvousAddr)) {}

QFuture<std::shared_ptr<AppState>> AppState::load(AppStateStores stores, QObject* context) {
  auto unattended = UnattendedStore::load(stores.prefs, stores.secrets, context);
  // The nested future from the inner then() is flattened by unwrap(), so the caller awaits a
  // single future of the finished state.
  return unattended
      .then(context,
            [stores, context](std::shared_ptr<UnattendedStore> u) {
              return SecretStore::load(stores.secrets, context).then(context, [stores, u](std::shared_ptr<SecretStore> s) {
                auto state = std::make_shared<AppState>(stores.prefs, s, u, stores.startup);
                if (auto* p = stores.prefs.get()) {
                  // Blank or whitespace-only values count as absent, so a stored "   " name keeps
                  // the host-name default.
                  auto stored = [p](const char* key) -> std::optional<QString> {
                    const QString v = p->value(key).toString();
                    if (v.trimmed().isEmpty()) return std::nullopt;
                    return v;
                  };
                  if (auto v = stored("device_name")) state->deviceName_ = *v;
                  if (auto v = stored("rendezvous_addr")) state->rendezvousAddr_ = *v;
                  if (auto v = stored("api_base_url")) state->apiBaseUrl_ = *v;
                  // Exact match only: "Customer" leaves the technician default.
                  if (p->value("role").toString() == QStringLiteral("customer")) state->role_ = AppRole::customer;
                }
                return state;
              });
            })
      .unwrap();
}

QString AppState::defaultDeviceName() {
  const QString host = QSysInfo::machineHostName();
  // An empty host name gives "My PC".
  return host.isEmpty() ? QStringLiteral("My PC") : host;
}

void AppState::setDeviceName(const QString& name) {
  const QString t = name.trimmed();
  if (t.isEmpty()) {
    deviceName_.reset();
    // Removing the key lets deviceName() fall back to the default on the next load.
    if (prefs_) prefs_->remove("device_name");
  } else {
    deviceName_ = t;
    if (prefs_) prefs_->setValue("device_name", t);
  }
  emit changed();
}

void AppState::setRendezvousAddr(const QString& address) {
  QString t = address.trimmed();
  // An empty address stores the built-in address explicitly rather than removing the key.
  if (t.isEmpty()) t = QString::fromUtf8(build::kRendezvousAddr);
  rendezvousAddr_ = t;
  if (prefs_) prefs_->setValue("rendezvous_addr", t);
  emit changed();
}

QFuture<void> AppState::setAccessPassword(const QString& password) {
  // changed() fires once the save resolves, whatever its result.
  return secrets_->setAccessPassword(password).then(this, [this](bool) { emit changed(); });
}

QFuture<void> AppState::setUnattended(Unattended c) {
  // enabled is applied at once. With no password, a ready future lets the rest run straight away.
  if (c.enabled) unattended_->setEnabled(*c.enabled);
  auto pw = c.password ? unattended_->setPassword(*c.password).then(this, [](bool) {}) : readyVoid();
  return pw.then(this, [this, c] {
    if (c.allowlist) unattended_->setAllowlist(*c.allowlist);
    // The start-at-login choice is recorded only when the autostart write returns true, so a
    // failed write leaves startWithWindows() unchanged; changed() still fires.
    if (c.startupEntry && startup_->setEnabled(*c.startupEntry)) unattended_->setStartWithWindows(*c.startupEntry);
    emit changed();
  });
}

QFuture<void> AppState::refreshStartupState() {
  const bool actual = startup_->isEnabled();
  // Emits only when the entry on disk differs from the stored flag, so a second call after syncing
  // is silent.
  if (actual != unattended_->startupEntry()) {
    unattended_->setStartWithWindows(actual);
    emit changed();
  }
  return readyVoid();
}

}  // namespace zelk::app
