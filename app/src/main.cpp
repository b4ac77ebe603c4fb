// zelkapp: the Brevane desktop application. Start-up makes sure it is the one
// copy running with its data folder (a second start hands over to the first
// and leaves), loads the settings, chooses the remote service (the
// demonstration one when the core library cannot be loaded), prefetches this
// PC's ID for the tray and shows the root window (hidden in the tray with
// --minimized).
#include "base/debug_log.h"
#include "net/api_client.h"
#include "platform/single_instance.h"
#include "platform/tray_service.h"
#include "service/agent_control.h"
#include "service/core_remote_service.h"
#include "settings/app_state.h"
#include "theme/app_theme.h"
#include "ui/startup.h"

#include <QApplication>

#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace zelk::app;

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Before any thread starts: glibc's malloc would keep an arena for each
  // thread that allocates (up to eight per core), each holding the memory its
  // thread freed. Two serve the engine's and the encoder's threads as fast,
  // and a session's memory goes back to far fewer places.
  mallopt(M_ARENA_MAX, 2);
#endif
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("Brevane"));
  QApplication::setApplicationName(QStringLiteral("zelkapp"));
  // One engine per data folder: a second start brings the running copy forward.
  SingleInstance instance(CoreRemoteService::personalDataDir());
  const auto claimed = instance.claim();
  if (!claimed) {
    std::fputs("Brevane is already running.\n", stderr);
    return 1;
  }
  if (*claimed == SingleInstance::Role::HandedOver) return 0;
  const bool minimized = argsRequestMinimized(QApplication::arguments());

  // Everything made once at start-up lives until the process ends.
  std::shared_ptr<AppState> state;
  ChosenService chosen;
  std::unique_ptr<ZelkAppWidget> window;
  std::unique_ptr<TrayService> tray;
  QString cachedId;
  bool showWhenReady = false;  // another start asked before the window existed
  QObject::connect(&instance, &SingleInstance::activationRequested, &app, [&] {
    debugLog(QStringLiteral("[window] another start asked for the window"));
    if (tray) tray->showWindow();
    else showWhenReady = true;
  });

  const auto stores = AppStateStores::platform();
  AppState::load(stores, &app).then(&app, [&](std::shared_ptr<AppState> loaded) {
    state = std::move(loaded);
    // The settings' theme mode picks the look; "system" follows the desktop's light or dark.
    const ThemeMode mode = state->themeMode();
    const bool dark = mode == ThemeMode::dark || (mode == ThemeMode::system && desktopPrefersDark());
    AppTheme::apply(app, dark ? AppTheme::dark() : AppTheme::light());
    ApiClient::instance().load(state->apiBaseUrl(), stores.prefs);
    chosen = chooseService(*state, &CoreRemoteService::initialize, [] { return AgentControl::isInstalled(); });
    // The first ID request also starts the in-process engine in the background.
    chosen.service->myId().then(&app, [&](const QString& id) { cachedId = id; });
    window = std::make_unique<ZelkAppWidget>(*chosen.service, chosen.realEngine, *state);
    tray = std::make_unique<TrayService>(window.get(), [&] { return cachedId; });
    const bool inTray = tray->install();
    if (minimized && inTray) tray->hideToTray();
    else if (minimized) window->showMinimized();
    else window->show();
    if (showWhenReady) tray->showWindow();
  });
  const int code = QApplication::exec();
  if (tray) tray->uninstall();
  if (chosen.service) chosen.service->dispose();
  return code;
}
