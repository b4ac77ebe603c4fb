/*
 * Finds the agent's unit file and reads which program its ExecStart line runs. The path depends on
 * ZELKAPP_SERVICE_DIR, then on whether /run/systemd/system is a folder; program scans lines to the
 * first ExecStart, strips systemd's prefix characters and takes the quoted path or the first word.
 */
#include "platform/agent_unit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zelk::app {

namespace {
const QString kUnitName = QStringLiteral("ZelkAppAgent.service");
}  // namespace

QString AgentUnit::path() {
  // Delegates to the two-argument overload so tests can choose inputs without touching the
  // environment.
  return path(qEnvironmentVariable("ZELKAPP_SERVICE_DIR"), QFileInfo(QStringLiteral("/run/systemd/system")).isDir());
}

QString AgentUnit::path(const QString& serviceDirVariable, bool systemdRuns) {
  if (!serviceDirVariable.isEmpty()) return QDir(serviceDirVariable).filePath(kUnitName);
  if (systemdRuns) return QStringLiteral("/etc/systemd/system/") + kUnitName;
  return QStringLiteral("/var/lib/zelkapp-service/") + kUnitName;
}

std::optional<QString> AgentUnit::program(const QString& unitPath) {
  QFile unit(unitPath);
  if (!unit.open(QIODevice::ReadOnly)) return std::nullopt;
  while (!unit.atEnd()) {
    const QString line = QString::fromUtf8(unit.readLine()).trimmed();
    if (!line.startsWith(QStringLiteral("ExecStart="))) continue;
    // 10 is the length of "ExecStart=".
    QString command = line.mid(10).trimmed();
    // systemd's prefixes ("-", "@", "+", "!", ":") change how the program runs, not which.
    while (!command.isEmpty() && QStringLiteral("-@+!:").contains(command.front())) command.remove(0, 1);
    QString program;
    if (command.startsWith(u'"')) {
      const auto end = command.indexOf(u'"', 1);
      // An opening quote with no closing one yields nothing rather than a guess.
      if (end < 0) return std::nullopt;
      program = command.mid(1, end - 1);
    } else {
      // Unquoted, the program ends at the first blank: "-/usr/bin/zelk-agent run" gives
      // "/usr/bin/zelk-agent" once the prefix is stripped.
      program = command.section(u' ', 0, 0);
    }
    // Only the first ExecStart line counts; an empty one returns nothing and later lines are never
    // read.
    if (program.isEmpty()) return std::nullopt;
    return program;
  }
  return std::nullopt;
}

}  // namespace zelk::app
