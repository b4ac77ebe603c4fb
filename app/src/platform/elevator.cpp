#include "platform/elevator.h"

#include "base/async.h"

#include <QCoreApplication>
#include <QProcess>

#include <unistd.h>

namespace zelk::app {

QFuture<ElevatedRun> PkexecElevator::run(const QString& program, const QStringList& arguments) {
  SharedPromise<ElevatedRun> p;
  auto* proc = new QProcess(QCoreApplication::instance());
  if (::geteuid() == 0) {
    proc->setProgram(program);
    proc->setArguments(arguments);
  } else {
    proc->setProgram(QStringLiteral("pkexec"));
    proc->setArguments(QStringList{program} + arguments);
  }
  QObject::connect(proc, &QProcess::finished, proc, [p, proc](int code, QProcess::ExitStatus) {
    p.finish(ElevatedRun{std::nullopt, code, QString::fromLocal8Bit(proc->readAllStandardError())});
    proc->deleteLater();
  });
  QObject::connect(proc, &QProcess::errorOccurred, proc, [p, proc](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    p.finish(ElevatedRun{proc->errorString(), -1, {}});
    proc->deleteLater();
  });
  proc->start();
  return p.future();
}

}  // namespace zelk::app
