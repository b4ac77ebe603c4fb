// Start-up of the desktop application: the "--minimized" test, the choice of
// the RemoteService (the in-process core, the agent-backed service when the
// agent's service is installed, or the demonstration service when the core
// library cannot be loaded), and the root window.
//
// THREADING: GUI thread.
#pragma once

#include "bridge/core_error.h"
#include "service/remote_service.h"

#include <QMainWindow>
#include <QStringList>

#include <functional>
#include <memory>

namespace zelk::app {

class AppState;
class RootShell;

bool argsRequestMinimized(const QStringList& args);

struct ChosenService {
  std::unique_ptr<RemoteService> service;
  bool realEngine = false;
};

// `initialize` loads the core library; `agentInstalled` is asked only when it
// succeeded.
ChosenService chooseService(const AppState& state, const std::function<CoreResult<void>()>& initialize,
                            const std::function<bool()>& agentInstalled);

// The root: the top-level window titled "Brevane" with the root page inside.
class ZelkAppWidget : public QMainWindow {
  Q_OBJECT
 public:
  ZelkAppWidget(RemoteService& service, bool realEngine, AppState& state);
  RootShell* shell() const { return shell_; }

 private:
  RootShell* shell_;
};

}  // namespace zelk::app
