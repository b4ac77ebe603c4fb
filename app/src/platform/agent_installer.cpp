#include "platform/agent_installer.h"

#include "base/async.h"
#include "base/debug_log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace zelk::app {
namespace {

const QString kNotFound = QStringLiteral("zelk-agent was not found next to the app.");

QObject* loop() { return QCoreApplication::instance(); }

// A file that may hold a password: created fresh (never through a link),
// readable by the owner only.
std::optional<QString> writePrivate(const QString& path, const QByteArray& bytes) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return QString::fromLocal8Bit(std::strerror(errno));
  qsizetype done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0) {
      const QString e = QString::fromLocal8Bit(std::strerror(errno));
      ::close(fd);
      return e;
    }
    done += n;
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return QStringLiteral("cannot flush the file");
  return std::nullopt;
}

}  // namespace

AgentInstaller::AgentInstaller(std::shared_ptr<Elevator> elevator, QString programDir, QString systemDir, QString tempDir)
    : elevator_(std::move(elevator)),
      programDir_(programDir.isEmpty() ? QCoreApplication::applicationDirPath() : std::move(programDir)),
      systemDir_(std::move(systemDir)),
      tempDir_(tempDir.isEmpty() ? QDir::tempPath() : std::move(tempDir)) {}

std::optional<QString> AgentInstaller::locateExe() const {
  const QStringList candidates = {QDir(programDir_).filePath("zelk-agent"), QDir(programDir_).filePath("bin/zelk-agent"),
                                  QDir(programDir_).filePath("agent/zelk-agent"), QDir(systemDir_).filePath("bin/zelk-agent")};
  for (const auto& c : candidates)
    if (QFileInfo(c).isFile()) return c;
  return std::nullopt;
}

std::optional<QString> AgentInstaller::currentUserSid() { return QString::number(::getuid()); }

QString AgentInstaller::tempFile(const QString& extension) const {
  return QDir(tempDir_).filePath(QStringLiteral("zelkapp-agent-%1.%2")
                                     .arg(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000 + QRandomGenerator::global()->bounded(1000))
                                     .arg(extension));
}

QFuture<AgentResult> AgentInstaller::runElevated(const QString& program, const QStringList& arguments) {
  const QString logs = QDir(systemDir_).filePath(QStringLiteral("logs"));
  return elevator_->run(program, arguments).then(loop(), [logs](const ElevatedRun& r) {
    if (r.startError) return AgentResult{false, QStringLiteral("Could not elevate: ") + *r.startError};
    if (r.exitCode == 0) return AgentResult{true, QStringLiteral("Done.")};
    const QString err = r.standardError.trimmed();
    // pkexec answers 126 when the user dismissed its prompt.
    if (err.toLower().contains("cancel") || err.toLower().contains("dismissed") || r.exitCode == 126)
      return AgentResult{false, QStringLiteral("Cancelled at the authentication prompt.")};
    if (!err.isEmpty()) return AgentResult{false, err};
    return AgentResult{false, QStringLiteral("zelk-agent exited with code %1. See %2 for details.").arg(r.exitCode).arg(logs)};
  });
}

QFuture<AgentResult> AgentInstaller::runReported(const QString& program, QStringList arguments) {
  const QString report = tempFile(QStringLiteral("txt"));
  arguments << QStringLiteral("--report") << report;
  return runElevated(program, arguments).then(loop(), [report](AgentResult result) {
    QFile f(report);
    if (f.exists()) {
      if (f.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromUtf8(f.readAll()).trimmed();
        f.close();
        if (text == QStringLiteral("ok")) result = {true, QStringLiteral("Done.")};
        else result = {false, text.startsWith(QStringLiteral("error: ")) ? text.mid(7) : text};
      } else {
        result = {false, QStringLiteral("Could not read the agent's report: ") + f.errorString()};
      }
      QFile::remove(report);
    }
    return result;
  });
}

QFuture<AgentResult> AgentInstaller::installPersonal(const QString& deviceName, const QString& dataDir,
                                                     const QString& accessPassword, const QString& rendezvous) {
  const auto program = locateExe();
  if (!program) return ready(AgentResult{false, kNotFound});
  if (accessPassword.trimmed().isEmpty()) return ready(AgentResult{false, QStringLiteral("Set an access password first.")});
  const auto sid = currentUserSid();
  if (!sid) return ready(AgentResult{false, QStringLiteral("Could not identify the Windows user.")});

  const QString pwFile = tempFile(QStringLiteral("pw"));
  auto removePwFile = [pwFile] {
    if (QFile::exists(pwFile) && !QFile::remove(pwFile))
      debugLog(QStringLiteral("[agent] could not delete the temp password file: ") + pwFile);
  };
  if (auto err = writePrivate(pwFile, accessPassword.toUtf8())) {
    removePwFile();
    return ready(AgentResult{false, QStringLiteral("Could not write the password file: ") + *err});
  }
  QStringList args = {QStringLiteral("install"), QStringLiteral("--password-file"), pwFile, QStringLiteral("--owner"), *sid,
                      QStringLiteral("--import-from"), dataDir};
  if (!rendezvous.trimmed().isEmpty()) args << QStringLiteral("--rendezvous") << rendezvous.trimmed();
  if (!deviceName.trimmed().isEmpty()) args << QStringLiteral("--name") << deviceName.trimmed();
  return runReported(*program, args).then(loop(), [removePwFile](AgentResult r) {
    removePwFile();
    return r;
  });
}

QFuture<AgentResult> AgentInstaller::uninstallPersonal(const QString& dataDir) {
  const auto program = locateExe();
  if (!program) return ready(AgentResult{false, kNotFound});
  return runReported(*program, {QStringLiteral("uninstall"), QStringLiteral("--export-to"), dataDir, QStringLiteral("--purge")});
}

}  // namespace zelk::app
