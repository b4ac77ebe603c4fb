// AgentInstaller: switches the unattended agent service on and off. It runs
// `zelk-agent install` / `uninstall` elevated (through an Elevator), hands the
// access password over in a private temporary file, and reads the outcome
// from the report file the agent writes ("ok" or "error: <message>"). Both
// files live in a private folder of the user's own (0700) made for the run:
// the elevated agent gives the report to the folder's owner, so the
// application can remove it; a file it cannot remove is reported.
//
// THREADING: event loop; each operation finishes on the loop.
#pragma once

#include "platform/elevator.h"

#include <QFuture>
#include <QString>

#include <expected>
#include <memory>
#include <optional>

namespace zelk::app {

struct AgentResult {
  bool ok = false;
  QString message;
};

class AgentInstaller {
 public:
  // `programDir`: where the running program lives; `unitPath`: the agent's
  // service unit, whose ExecStart names an installed agent's program.
  explicit AgentInstaller(std::shared_ptr<Elevator> elevator, QString programDir = {}, QString unitPath = {},
                          QString tempDir = {});

  QFuture<AgentResult> installPersonal(const QString& deviceName, const QString& dataDir, const QString& accessPassword,
                                       const QString& rendezvous);
  QFuture<AgentResult> uninstallPersonal(const QString& dataDir);

  std::optional<QString> locateExe() const;
  // The installing user, as the agent's --owner takes it (the numeric uid).
  static std::optional<QString> currentUserSid();
  // "zelkapp-agent-<microseconds>.<extension>" in `folder`.
  static QString tempFile(const QString& folder, const QString& extension);
  QFuture<AgentResult> runElevated(const QString& program, const QStringList& arguments);
  // Runs with "--report" in the private `folder`; reads and removes the report.
  QFuture<AgentResult> runReported(const QString& program, QStringList arguments, const QString& folder);

 private:
  // The run's private folder, or why it could not be made.
  std::expected<QString, QString> makeRunFolder() const;
  // Removes the run's folder, which should be empty by now.
  static AgentResult finishRun(const QString& folder, AgentResult result);

  std::shared_ptr<Elevator> elevator_;
  QString programDir_;
  QString unitPath_;
  QString tempDir_;
};

}  // namespace zelk::app
