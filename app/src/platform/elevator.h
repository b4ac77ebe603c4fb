// Elevator: runs a program with administrator rights and waits for it. The
// arguments always travel as a list, never through a shell. On Linux it is
// pkexec (or the program itself when we already run as root); tests stand in
// their own.
//
// THREADING: event loop; run() finishes on the loop.
#pragma once

#include <QFuture>
#include <QStringList>

#include <optional>

namespace zelk::app {

struct ElevatedRun {
  std::optional<QString> startError;  // the elevation program could not be started
  int exitCode = 0;
  QString standardError;
};

class Elevator {
 public:
  virtual ~Elevator() = default;
  virtual QFuture<ElevatedRun> run(const QString& program, const QStringList& arguments) = 0;
};

class PkexecElevator final : public Elevator {
 public:
  QFuture<ElevatedRun> run(const QString& program, const QStringList& arguments) override;
};

}  // namespace zelk::app
