/*
 * Installs and removes the agent service by running the agent program elevated and turning its
 * outcome into an AgentResult. Each public operation checks its inputs, finds the program and
 * makes a private per-run folder with mkdtemp. Install also writes the password into that folder
 * with writePrivate. runReported adds a report path in the folder, runElevated maps the run's
 * start error, exit code and standard error to a message, and a readable report then overrides
 * that message. Continuations run on the application object's thread, and each path removes the
 * run's files and then the folder, appending any failure to the message.
 */
#include "platform/agent_installer.h"

#include "base/async.h"
#include "base/debug_log.h"
#include "platform/agent_unit.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace zelk::app {
namespace {

const QString kNotFound = QStringLiteral("zelk-agent was not found next to the app.");

// The context for every QFuture::then here, so continuations run on the application object's
// thread rather than wherever the future finished.
QObject* loop() { return QCoreApplication::instance(); }

// A file that may hold a password: created fresh (never through a link),
// readable by the owner only.
std::optional<QString> writePrivate(const QString& path, const QByteArray& bytes) {
  // O_EXCL with O_NOFOLLOW makes open fail if anything, a symbolic link included, already sits at
  // the path; the 0600 mode applies only because the file is always new.
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return QString::fromLocal8Bit(std::strerror(errno));
  qsizetype done = 0;
  // write may accept fewer bytes than asked, so the loop resumes from `done` until every byte is
  // written.
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0) {
      // errno is captured as text before close, which may itself change errno.
      const QString e = QString::fromLocal8Bit(std::strerror(errno));
      ::close(fd);
      return e;
    }
    done += n;
  }
  // The bytes are flushed before the elevated agent reads them; a failed flush is reported as an
  // error even though every byte was written.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return QStringLiteral("cannot flush the file");
  // nullopt means success; any returned string is the error text.
  return std::nullopt;
}

// Removes one of the run's files; a failure goes to the log and to the
// result, since it leaves a file behind in the user's temporary folder.
void removeRunFile(const QString& path, const QString& what, AgentResult& result) {
  QFile f(path);
  // An absent path needs no removal; isSymLink catches a dangling link, which exists() reports as
  // missing because it follows links.
  if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) return;
  if (f.remove()) return;
  debugLog(QStringLiteral("[agent] could not delete the %1: %2: %3").arg(what, path, f.errorString()));
  // The failure is appended after the outcome's own text, so "boom" becomes "boom Could not delete
  // <path>: <error>".
  result.message += QStringLiteral(" Could not delete %1: %2").arg(path, f.errorString());
}

}  // namespace

// Each empty argument falls back to the running system's default: the executable's folder,
// AgentUnit::path() and QDir::tempPath(); tests pass their own folders.
AgentInstaller::AgentInstaller(std::shared_ptr<Elevator> elevator, QString programDir, QString unitPath, QString tempDir)
    : elevator_(std::move(elevator)),
      programDir_(programDir.isEmpty() ? QCoreApplication::applicationDirPath() : std::move(programDir)),
      unitPath_(unitPath.isEmpty() ? AgentUnit::path() : std::move(unitPath)),
      tempDir_(tempDir.isEmpty() ? QDir::tempPath() : std::move(tempDir)) {}

std::optional<QString> AgentInstaller::locateExe() const {
  // Tried in this order, and the first regular file wins, so a copy directly beside the app
  // shadows ones in bin/ or agent/.
  const QStringList candidates = {QDir(programDir_).filePath("zelk-agent"), QDir(programDir_).filePath("bin/zelk-agent"),
                                  QDir(programDir_).filePath("agent/zelk-agent")};
  for (const auto& c : candidates)
    if (QFileInfo(c).isFile()) return c;
  // An installed agent's copy sits in its private folder, which this user
  // cannot look into: its unit names it, and the elevated run can reach it.
  return AgentUnit::program(unitPath_);
}

std::optional<QString> AgentInstaller::currentUserSid() { return QString::number(::getuid()); }

QString AgentInstaller::tempFile(const QString& folder, const QString& extension) {
  // The number is epoch milliseconds times 1000 plus a random 0 to 999, e.g. 5 ms and a draw of 42
  // give 5042; two calls in one millisecond give the same name only if the draws match.
  return QDir(folder).filePath(QStringLiteral("zelkapp-agent-%1.%2")
                                   .arg(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000 + QRandomGenerator::global()->bounded(1000))
                                   .arg(extension));
}

std::expected<QString, QString> AgentInstaller::makeRunFolder() const {
  // mkdtemp: a fresh folder, 0700, owned by this user.
  QByteArray name = QFile::encodeName(QDir(tempDir_).filePath(QStringLiteral("zelkapp-agent-XXXXXX")));
  // mkdtemp rewrites the six X's in place, which is why a mutable byte array is passed and then
  // decoded back.
  if (!::mkdtemp(name.data())) return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));
  return QFile::decodeName(name);
}

AgentResult AgentInstaller::finishRun(const QString& folder, AgentResult result) {
  // rmdir removes only an empty folder, so it must run after the report and password files are
  // gone; a folder already gone (ENOENT) is accepted, any other failure is logged and appended.
  if (::rmdir(QFile::encodeName(folder).constData()) != 0 && errno != ENOENT) {
    const QString err = QString::fromLocal8Bit(std::strerror(errno));
    debugLog(QStringLiteral("[agent] could not delete the temporary folder: %1: %2").arg(folder, err));
    result.message += QStringLiteral(" Could not delete %1: %2").arg(folder, err);
  }
  return result;
}

QFuture<AgentResult> AgentInstaller::runElevated(const QString& program, const QStringList& arguments) {
  // The agent keeps its logs in its own folder: ZELKAPP_AGENT_DIR when set, as the agent reads it.
  const QString agentDir = qEnvironmentVariableIsSet("ZELKAPP_AGENT_DIR") ? qEnvironmentVariable("ZELKAPP_AGENT_DIR")
                                                                          : QStringLiteral("/var/lib/zelkapp");
  // Resolved when the call is made, so the message names the log folder for the environment at
  // that moment.
  const QString logs = QDir(agentDir).filePath(QStringLiteral("logs"));
  // Checked in order: pkexec missing, any other start error, exit code 0, a cancellation (stderr
  // mentioning cancel or dismissed, or code 126), non-empty stderr, and finally the exit code with
  // the log folder.
  return elevator_->run(program, arguments).then(loop(), [logs](const ElevatedRun& r) {
    if (r.startError && r.startError->kind == ElevationError::Kind::NoPkexec)
      return AgentResult{false, QStringLiteral("Could not elevate: Brevane needs pkexec (polkit) to ask for administrator "
                                               "rights, and it is not installed.")};
    if (r.startError) return AgentResult{false, QStringLiteral("Could not elevate: ") + r.startError->detail};
    if (r.exitCode == 0) return AgentResult{true, QStringLiteral("Done.")};
    const QString err = r.standardError.trimmed();
    // pkexec answers 126 when the user dismissed its prompt.
    if (err.toLower().contains("cancel") || err.toLower().contains("dismissed") || r.exitCode == 126)
      return AgentResult{false, QStringLiteral("Cancelled at the authentication prompt.")};
    if (!err.isEmpty()) return AgentResult{false, err};
    return AgentResult{false, QStringLiteral("zelk-agent exited with code %1. See %2 for details.").arg(r.exitCode).arg(logs)};
  });
}

QFuture<AgentResult> AgentInstaller::runReported(const QString& program, QStringList arguments, const QString& folder) {
  const QString report = tempFile(folder, QStringLiteral("txt"));
  arguments << QStringLiteral("--report") << report;
  // A report overrides the run's outcome: "ok" succeeds even with a non-zero exit code, "error:
  // service failed" becomes "service failed", other text is kept as is; with no report file the
  // runElevated result stands.
  return runElevated(program, arguments).then(loop(), [report](AgentResult result) {
    QFile f(report);
    if (QFileInfo(report).isFile()) {
      if (f.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromUtf8(f.readAll()).trimmed();
        f.close();
        if (text == QStringLiteral("ok")) result = {true, QStringLiteral("Done.")};
        else result = {false, text.startsWith(QStringLiteral("error: ")) ? text.mid(7) : text};
      } else {
        result = {false, QStringLiteral("Could not read the agent's report: ") + f.errorString()};
      }
    }
    // Runs in every branch, unreadable report included, so the report is gone before the folder is
    // removed unless removal fails.
    removeRunFile(report, QStringLiteral("report file"), result);
    return result;
  });
}

QFuture<AgentResult> AgentInstaller::installPersonal(const QString& deviceName, const QString& dataDir,
                                                     const QString& accessPassword, const QString& rendezvous) {
  const auto program = locateExe();
  // Each refusal returns a ready future before anything is written, so no folder is left behind
  // and the elevator never starts.
  if (!program) return ready(AgentResult{false, kNotFound});
  // Only this check trims; the password is written with its blanks, so "  pass word " reaches the
  // agent byte for byte.
  if (accessPassword.trimmed().isEmpty()) return ready(AgentResult{false, QStringLiteral("Set an access password first.")});
  const auto sid = currentUserSid();
  if (!sid) return ready(AgentResult{false, QStringLiteral("Could not identify the Linux user.")});
  const auto folder = makeRunFolder();
  if (!folder) return ready(AgentResult{false, QStringLiteral("Could not make a private temporary folder: ") + folder.error()});

  const QString pwFile = tempFile(*folder, QStringLiteral("pw"));
  // Captures copies so it can run as a later continuation; it removes the password file first so
  // that rmdir in finishRun can succeed.
  auto finish = [pwFile, folder = *folder](AgentResult r) {
    if (QFileInfo::exists(pwFile) && !QFile::remove(pwFile))
      debugLog(QStringLiteral("[agent] could not delete the temp password file: ") + pwFile);
    return finishRun(folder, std::move(r));
  };
  // A failed write still goes through finish, removing any partial file and the folder.
  if (auto err = writePrivate(pwFile, accessPassword.toUtf8()))
    return ready(finish(AgentResult{false, QStringLiteral("Could not write the password file: ") + *err}));
  QStringList args = {QStringLiteral("install"), QStringLiteral("--password-file"), pwFile, QStringLiteral("--owner"), *sid,
                      QStringLiteral("--import-from"), dataDir};
  // Rendezvous and name are trimmed, and left out entirely when blank.
  if (!rendezvous.trimmed().isEmpty()) args << QStringLiteral("--rendezvous") << rendezvous.trimmed();
  if (!deviceName.trimmed().isEmpty()) args << QStringLiteral("--name") << deviceName.trimmed();
  // finish runs after runReported's continuation has handled the report, so both files are handled
  // before the folder is removed.
  return runReported(*program, args, *folder).then(loop(), finish);
}

QFuture<AgentResult> AgentInstaller::uninstallPersonal(const QString& dataDir) {
  const auto program = locateExe();
  if (!program) return ready(AgentResult{false, kNotFound});
  const auto folder = makeRunFolder();
  if (!folder) return ready(AgentResult{false, QStringLiteral("Could not make a private temporary folder: ") + folder.error()});
  // Uninstall writes no password file; the folder holds only the report, and finishRun removes the
  // folder afterwards.
  return runReported(*program, {QStringLiteral("uninstall"), QStringLiteral("--export-to"), dataDir, QStringLiteral("--purge")},
                     *folder)
      .then(loop(), [folder = *folder](AgentResult r) { return finishRun(folder, std::move(r)); });
}

}  // namespace zelk::app
