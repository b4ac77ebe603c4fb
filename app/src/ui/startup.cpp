/*
 * Picks the RemoteService the application runs with and builds its main window. chooseService
 * tries the core first and asks about the agent only once that succeeds; the returned flag tells
 * whether a real engine backs the chosen service.
 */
#include "ui/startup.h"

#include "base/debug_log.h"
#include "service/core_remote_service.h"
#include "service/mock_remote_service.h"
#include "service/service_host_remote_service.h"
#include "settings/app_state.h"
#include "ui/root_shell.h"

namespace zelk::app {

// Only exact, case-sensitive matches count, so "--Minimized", "-minimized" and "--minimized=1" do
// not.
bool argsRequestMinimized(const QStringList& args) {
  return args.contains(QStringLiteral("--minimized")) || args.contains(QStringLiteral("/minimized"));
}

ChosenService chooseService(const AppState& state, const std::function<CoreResult<void>()>& initialize,
                            const std::function<bool()>& agentInstalled) {
  // On failure the reason is logged and the demonstration service is returned with realEngine
  // false.
  if (auto r = initialize(); !r) {
    debugLog(QStringLiteral("[zelk-ffi] falling back to MockRemoteService: ") + r.error().toString());
    return {std::make_unique<MockRemoteService>(), false};
  }
  if (agentInstalled())
    return {std::make_unique<ServiceHostRemoteService>(std::make_unique<CoreRemoteService>(state, true, true)), true};
  return {std::make_unique<CoreRemoteService>(state, true, false), true};
}

ZelkAppWidget::ZelkAppWidget(RemoteService& service, bool realEngine, AppState& state) {
  setWindowTitle(QStringLiteral("Brevane"));
  setWindowIcon(QIcon(QStringLiteral(":/assets/tray_icon.png")));
  // The shell is parented to the window, so Qt deletes it together with the window.
  shell_ = new RootShell(service, realEngine, state, this);
  setCentralWidget(shell_);
  resize(960, 640);
}

}  // namespace zelk::app
