/*
 * Runs a program with administrator rights and reports how it ended through a future. When not
 * already elevated it goes through pkexec found on PATH, passing program and arguments as a list;
 * otherwise it runs the program directly. A missing pkexec or a failed start becomes an
 * ElevationError, anything else the exit code and standard error.
 */
#include "platform/elevator.h"

#include "base/async.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace zelk::app {

bool PkexecElevator::isRoot() { return ::geteuid() == 0; }

QFuture<ElevatedRun> PkexecElevator::run(const QString& program, const QStringList& arguments) {
  QString pkexec;
  if (!elevated_) {
    pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    if (pkexec.isEmpty()) return ready(ElevatedRun{ElevationError{ElevationError::Kind::NoPkexec, {}}, -1, {}});
  }
  SharedPromise<ElevatedRun> p;
  // Parented to the application object and freed with deleteLater by whichever handler finishes
  // the promise.
  auto* proc = new QProcess(QCoreApplication::instance());
  if (elevated_) {
    proc->setProgram(program);
    proc->setArguments(arguments);
  } else {
    proc->setProgram(pkexec);
    proc->setArguments(QStringList{program} + arguments);
  }
  QObject::connect(proc, &QProcess::finished, proc, [p, proc](int code, QProcess::ExitStatus) {
    // Standard error is read only once the process has finished.
    p.finish(ElevatedRun{std::nullopt, code, QString::fromLocal8Bit(proc->readAllStandardError())});
    proc->deleteLater();
  });
  QObject::connect(proc, &QProcess::errorOccurred, proc, [p, proc](QProcess::ProcessError e) {
    // Only a failed start finishes here; other errors still reach finished, which supplies the
    // exit code.
    if (e != QProcess::FailedToStart) return;
    p.finish(ElevatedRun{ElevationError{ElevationError::Kind::CannotStart, proc->errorString()}, -1, {}});
    proc->deleteLater();
  });
  proc->start();
  return p.future();
}

}  // namespace zelk::app
