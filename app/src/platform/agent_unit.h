// AgentUnit: the agent's service unit as the application sees it. The unit
// is found the way the agent's own service control finds it (the folder
// named by ZELKAPP_SERVICE_DIR for its file-backed stand-in, else systemd's
// system unit folder when systemd runs, else the stand-in's default folder),
// and the program its ExecStart names is read from it. The unit file is
// readable by everyone, so the application learns where an installed agent
// lives without looking into the agent's private folder.
//
// THREADING: plain functions; small file reads on the calling thread.
#pragma once

#include <QString>

#include <optional>

namespace zelk::app {

struct AgentUnit {
  // The unit file for this process's environment.
  static QString path();
  // The same choice from its inputs: the variable's value (empty when
  // unset) and whether systemd runs (its /run/systemd/system folder exists).
  static QString path(const QString& serviceDirVariable, bool systemdRuns);
  // The program of the unit's ExecStart line; nothing when there is no
  // readable unit or it names none.
  static std::optional<QString> program(const QString& unitPath);
};

}  // namespace zelk::app
