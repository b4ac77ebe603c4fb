// SingleInstance: one running zelkapp per data folder, so one engine (one PC
// ID) runs per folder. The copy that runs holds a lock file in the folder and
// listens on a local socket named after the folder; a later start with the
// same folder asks that copy to bring its window to the front and leaves.
// The lock holder's death frees the lock (Qt tells a dead holder's lock from
// a live one), and the running copy lets go of both as its event loop ends,
// so a copy that restarts itself is not mistaken for a second start.
//
// THREADING: event loop. claim() blocks the calling thread for at most its
// wait, before the application's window exists; activationRequested is
// emitted on the loop.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <expected>
#include <memory>

class QLocalSocket;

namespace zelk::app {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role {
    Running,     // this process is the folder's copy: carry on starting
    HandedOver,  // the running copy took this start: leave with success
  };
  enum class Error {
    AlreadyRunning,  // another live copy holds the folder and did not answer
  };

  explicit SingleInstance(QString dataDir, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the folder, or hands this start to the copy that has it. A copy
  // that is just starting or just ending gets up to `wait` to answer or let go.
  std::expected<Role, Error> claim(std::chrono::milliseconds wait = std::chrono::seconds(3));
  // Gives the folder up (also done when the event loop ends).
  void release();

  // The local socket of the copy that runs with `dataDir` (a path in the
  // user's runtime folder).
  static QString serverName(const QString& dataDir);
  static QString lockPath(const QString& dataDir);

 signals:
  // Another start with this folder asked for the window.
  void activationRequested();

 private:
  bool listen();
  void serve(QLocalSocket* client);
  bool handOver(std::chrono::steady_clock::time_point deadline) const;

  QString dataDir_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace zelk::app
