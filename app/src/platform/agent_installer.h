// AgentInstaller: switches the unattended agent service on and off. It runs
// `zelk-agent install` / `uninstall` elevated (through an Elevator), hands the
// access password over in a private temporary file, and reads the outcome
// from the report file the agent writes ("ok" or "error: <message>").
//
// THREADING: event loop; each operation finishes on the loop.
#pragma once

#include "platform/elevator.h"

#include <QFuture>
#include <QString>

#include <memory>
#include <optional>

namespace zelk::app {

struct AgentResult {
  bool ok = false;
  QString message;
};

class AgentInstaller {
 public:
  // `programDir`: where the running program lives; `systemDir`: where an
  // installed agent keeps its copy (bin/zelk-agent below it).
  explicit AgentInstaller(std::shared_ptr<Elevator> elevator, QString programDir = {},
                          QString systemDir = QStringLiteral("/var/lib/zelkapp"), QString tempDir = {});

  QFuture<AgentResult> installPersonal(const QString& deviceName, const QString& dataDir, const QString& accessPassword,
                                       const QString& rendezvous);
  QFuture<AgentResult> uninstallPersonal(const QString& dataDir);

  std::optional<QString> locateExe() const;
  // The installing user, as the agent's --owner takes it (the numeric uid).
  static std::optional<QString> currentUserSid();
  QString tempFile(const QString& extension) const;
  QFuture<AgentResult> runElevated(const QString& program, const QStringList& arguments);
  QFuture<AgentResult> runReported(const QString& program, QStringList arguments);

 private:
  std::shared_ptr<Elevator> elevator_;
  QString programDir_;
  QString systemDir_;
  QString tempDir_;
};

}  // namespace zelk::app
