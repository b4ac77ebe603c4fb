/*
 * Keeps one running copy per data folder: claim() takes a lock file inside the folder, or passes
 * this start to the copy that holds it. The holder serves a local socket whose name comes from a
 * hash of the folder path. A later start connects, sends "show" and waits for "ok" before it
 * leaves. The holder's claim() hooks release() to the application's aboutToQuit, which closes the
 * socket and frees the lock before the process ends. All waits in one claim share one deadline, so
 * the whole claim stays within its `wait`.
 */
#include "platform/single_instance.h"

#include "base/debug_log.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <sys/stat.h>

#include <cerrno>

namespace zelk::app {
namespace {

using Clock = std::chrono::steady_clock;

// The whole hand-over protocol: the new start sends "show" plus a newline, and the running copy
// answers "ok" plus a newline. Each side reads at most kLongestLine bytes of a line and treats any
// other line as a failure.
const QByteArray kShow = QByteArrayLiteral("show");
const QByteArray kShown = QByteArrayLiteral("ok");
constexpr qint64 kLongestLine = 64;

// The data folder as the engine makes it: missing parts private to the user.
void makePrivateFolder(const QString& dir) {
  QStringList missing;
  // Walks up from the target to the first ancestor that exists and prepends each missing part, so
  // the list runs from the top down. The break stops at the root, where path() returns the path
  // itself.
  for (QString p = QDir::cleanPath(QDir(dir).absolutePath()); !QFileInfo::exists(p); p = QFileInfo(p).path()) {
    missing.prepend(p);
    if (QFileInfo(p).path() == p) break;
  }
  // Parents are made before children, with mode 0700 as far as the umask allows. An EEXIST from
  // another process is tolerated; any other failure stops at once, so the remaining parts stay
  // missing.
  for (const QString& p : missing)
    if (::mkdir(QFile::encodeName(p).constData(), 0700) != 0 && errno != EEXIST) return;
}

// Clamped at zero, so a passed deadline turns every later wait into a zero-length wait rather than
// a negative one.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

SingleInstance::SingleInstance(QString dataDir, QObject* parent) : QObject(parent), dataDir_(std::move(dataDir)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_.nextPendingConnection()) serve(client);
  });
}

SingleInstance::~SingleInstance() { release(); }

QString SingleInstance::serverName(const QString& dataDir) {
  // The canonical path gives a symlinked folder and its target the same socket. It is empty for a
  // folder that does not exist, hence the cleaned absolute path as a fallback.
  QString folder = QFileInfo(dataDir).canonicalFilePath();
  if (folder.isEmpty()) folder = QDir::cleanPath(QDir(dataDir).absolutePath());
  // Keeps 16 hex characters (64 bits) of the SHA-256, so the socket name has a fixed length
  // whatever the folder path.
  const QByteArray digest = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) runtime = QDir::tempPath();
  return QDir(runtime).filePath(QStringLiteral("brevane-") + QString::fromLatin1(digest));
}

QString SingleInstance::lockPath(const QString& dataDir) { return QDir(dataDir).filePath(QStringLiteral("zelkapp.lock")); }

std::expected<SingleInstance::Role, SingleInstance::Error> SingleInstance::claim(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  makePrivateFolder(dataDir_);
  lock_ = std::make_unique<QLockFile>(lockPath(dataDir_));
  // Only a dead holder frees the lock, never its age: a copy runs for weeks.
  lock_->setStaleLockTime(0);
  // One attempt per round. Take the lock, or ask the holder to take over, or sleep 50 ms and
  // retry. With the default 3 s wait, that comes to at most about 60 rounds, fewer when hand-over
  // attempts use up time.
  for (;;) {
    if (lock_->tryLock(0)) {
      listen();
      // UniqueConnection keeps a repeated claim() from connecting release() twice.
      connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &SingleInstance::release,
              Qt::UniqueConnection);
      return Role::Running;
    }
    if (lock_->error() != QLockFile::LockFailedError) {
      // A folder we cannot write: nothing to guard, and the engine will say why.
      debugLog(QStringLiteral("[instance] cannot lock %1 (error %2)").arg(lockPath(dataDir_)).arg(lock_->error()));
      return Role::Running;
    }
    if (handOver(deadline)) return Role::HandedOver;
    if (msLeft(deadline) == 0) return std::unexpected(Error::AlreadyRunning);
    // The running copy is still starting (not listening yet) or is ending.
    QThread::msleep(50);
  }
}

void SingleInstance::release() {
  // A second call finds the server closed and the lock unlocked, so it does nothing.
  server_.close();
  if (lock_ && lock_->isLocked()) lock_->unlock();
}

bool SingleInstance::listen() {
  const QString name = serverName(dataDir_);
  // A socket left by a copy that died; the lock says none runs now.
  QLocalServer::removeServer(name);
  // Only processes of the same user may connect to the socket.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (server_.listen(name)) return true;
  debugLog(QStringLiteral("[instance] cannot listen on %1: %2").arg(name, server_.errorString()));
  return false;
}

void SingleInstance::serve(QLocalSocket* client) {
  connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
  connect(client, &QLocalSocket::readyRead, client, [this, client] {
    if (!client->canReadLine()) {
      // A partial line is kept until its newline arrives; one already longer than kLongestLine
      // without a newline is cut off.
      if (client->bytesAvailable() > kLongestLine) client->abort();
      return;
    }
    // The client is only told "ok" after activationRequested has been emitted. The later start
    // leaves on that reply.
    if (client->readLine(kLongestLine).trimmed() != kShow) {
      client->abort();
      return;
    }
    emit activationRequested();
    client->write(kShown + '\n');
    client->disconnectFromServer();
  });
}

// A false result, whether no server, no reply or a wrong reply, sends claim() back to its retry
// loop. A connection refused while the holder is not yet listening counts the same.
bool SingleInstance::handOver(Clock::time_point deadline) const {
  QLocalSocket socket;
  socket.connectToServer(serverName(dataDir_));
  if (!socket.waitForConnected(msLeft(deadline))) return false;
  socket.write(kShow + '\n');
  socket.flush();
  while (!socket.canReadLine())
    if (!socket.waitForReadyRead(msLeft(deadline))) return false;
  return socket.readLine(kLongestLine).trimmed() == kShown;
}

}  // namespace zelk::app
