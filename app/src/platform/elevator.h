// Elevator: runs a program with administrator rights and waits for it. The
// arguments always travel as a list, never through a shell. On Linux it is
// pkexec (or the program itself when we already run as root); tests stand in
// their own. A machine without pkexec is told apart from a start that failed,
// so the user learns what to install.
//
// THREADING: event loop; run() finishes on the loop.
#pragma once

#include <QFuture>
#include <QStringList>

#include <optional>

namespace zelk::app {

// Why nothing could be started with administrator rights.
struct ElevationError {
  enum class Kind {
    NoPkexec,     // pkexec is not on the search path
    CannotStart,  // the program (pkexec, or ours as root) failed to start
  };
  Kind kind;
  QString detail;  // the system's words, for CannotStart
};

struct ElevatedRun {
  std::optional<ElevationError> startError;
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
  // `elevated`: we already run as root, so the program starts as it is.
  explicit PkexecElevator(bool elevated = isRoot()) : elevated_(elevated) {}
  static bool isRoot();
  QFuture<ElevatedRun> run(const QString& program, const QStringList& arguments) override;

 private:
  bool elevated_;
};

}  // namespace zelk::app
