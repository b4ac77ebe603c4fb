#include "platform/agent_installer.h"

#include "platform/agent_unit.h"
#include "test_await.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace zelk::app;
using zelk::app::testing::await;

namespace {

// Stands in for pkexec: records the call, checks the password file while the
// "agent" runs, and writes the report the scenario asks for.
class StandInElevator : public Elevator {
 public:
  // Program and arguments of the most recent run call.
  QString program;
  QStringList args;
  // The password file's contents and permission bits as seen mid-run, before the installer deletes
  // the file.
  QByteArray passwordSeen;
  unsigned passwordMode = 0;
  std::optional<QByteArray> report;  // nothing: no report written
  bool undeletableReport = false;     // a report the application cannot remove
  // Mode and owner of the report's folder, read with lstat so a link would show as itself.
  unsigned folderMode = 0;
  uid_t folderOwner = 0;
  // What run returns; tests set an exit code, standard error or a start error here.
  ElevatedRun outcome;

  QFuture<ElevatedRun> run(const QString& p, const QStringList& a) override {
    program = p;
    args = a;
    // Values are read positionally, as the entry after each flag.
    const auto pw = a.indexOf("--password-file");
    if (pw >= 0) {
      QFile f(a[pw + 1]);
      if (f.open(QIODevice::ReadOnly)) passwordSeen = f.readAll();
      struct stat st {};
      ::lstat(QFile::encodeName(a[pw + 1]).constData(), &st);
      passwordMode = st.st_mode & 0777;
    }
    const auto rep = a.indexOf("--report");
    if (rep >= 0) {
      struct stat st {};
      ::lstat(QFile::encodeName(QFileInfo(a[rep + 1]).path()).constData(), &st);
      // 07777 keeps the setuid, setgid and sticky bits, so the 0700 check also proves none of them
      // is set.
      folderMode = st.st_mode & 07777;
      folderOwner = st.st_uid;
    }
    if (report && rep >= 0) {
      QFile f(a[rep + 1]);
      f.open(QIODevice::WriteOnly);
      f.write(*report);
    }
    if (undeletableReport && rep >= 0) {
      // A folder with an entry at the report path makes QFile::remove fail and keeps the run
      // folder non-empty, exercising both removal failures.
      QDir().mkpath(a[rep + 1] + "/inside");
    }
    // Returns an already finished future; no real process runs.
    return QtFuture::makeReadyFuture(outcome);
  }
  // The value after `name`; tests call it only for flags the run passed.
  QString arg(const QString& name) const { return args.value(args.indexOf(name) + 1); }
};

struct Fixture {
  QTemporaryDir dir;
  std::shared_ptr<StandInElevator> elevator = std::make_shared<StandInElevator>();
  // The installer looks for the agent in app, for the unit in system, and makes run folders in
  // tmp; the unit exists only once installUnit writes it.
  AgentInstaller installer{elevator, dir.filePath("app"), dir.filePath("system/ZelkAppAgent.service"), dir.filePath("tmp")};
  Fixture() {
    QDir().mkpath(dir.filePath("app"));
    QDir().mkpath(dir.filePath("tmp"));
  }
  // An empty file suffices, since locateExe only checks that a candidate is a regular file.
  void placeAgent(const QString& rel) {
    QDir().mkpath(QFileInfo(dir.filePath(rel)).path());
    QFile f(dir.filePath(rel));
    f.open(QIODevice::WriteOnly);
  }
  // The agent's unit as its install writes it, naming its copy in its private folder.
  void installUnit(const QString& program) {
    QDir().mkpath(dir.filePath("system"));
    QFile unit(dir.filePath("system/ZelkAppAgent.service"));
    unit.open(QIODevice::WriteOnly);
    // The quoted ExecStart path is what AgentUnit::program extracts, so locateExe returns it
    // though nothing exists there.
    unit.write("[Unit]\nDescription=Brevane Agent\n\n[Service]\nType=simple\nUser=root\nExecStart=\"" + program.toUtf8() +
               "\" run\n\n[Install]\nWantedBy=multi-user.target\n");
  }
  // Hidden and system entries are listed too, so a leftover of any kind fails the emptiness
  // checks.
  QStringList leftovers() const {
    return QDir(dir.filePath("tmp")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  }
};

}  // namespace

class AgentInstallerTest : public QObject {
  Q_OBJECT
 private slots:
  void install_hands_the_password_over_privately() {
    Fixture f;
    f.placeAgent("app/zelk-agent");
    f.elevator->report = "ok";
    f.elevator->outcome.exitCode = 3;  // "ok" wins over the exit code
    // Padded inputs show what is trimmed: name and rendezvous are, the password is not.
    auto r = await(f.installer.installPersonal("  Desk  ", "/data/dir", "  pass word ", "  rv:21116 "));
    QVERIFY(r.ok);
    QCOMPARE(r.message, QString("Done."));
    QCOMPARE(f.elevator->program, f.dir.filePath("app/zelk-agent"));
    QCOMPARE(f.elevator->args.mid(0, 1), QStringList{"install"});
    QCOMPARE(f.elevator->arg("--owner"), *AgentInstaller::currentUserSid());
    QCOMPARE(f.elevator->arg("--import-from"), QString("/data/dir"));
    QCOMPARE(f.elevator->arg("--rendezvous"), QString("rv:21116"));
    QCOMPARE(f.elevator->arg("--name"), QString("Desk"));
    QCOMPARE(f.elevator->passwordSeen, QByteArray("  pass word "));
    QCOMPARE(f.elevator->passwordMode, 0600u);
    // Both files sit in a folder only this user can enter, which the elevated
    // agent gives the report to; the folder goes with them.
    QCOMPARE(f.elevator->folderMode, 0700u);
    QCOMPARE(f.elevator->folderOwner, ::getuid());
    // Password file and report share one run folder.
    QCOMPARE(QFileInfo(f.elevator->arg("--password-file")).path(), QFileInfo(f.elevator->arg("--report")).path());
    // An empty tmp shows that the password file, report and run folder were all removed.
    QVERIFY(f.leftovers().isEmpty());
  }

  // A report the application cannot remove is said, beside the outcome.
  void a_report_left_behind_is_reported() {
    Fixture f;
    f.placeAgent("app/zelk-agent");
    f.elevator->undeletableReport = true;
    f.elevator->outcome.exitCode = 1;
    f.elevator->outcome.standardError = "boom";
    zelk::app::testing::DebugLines log;
    auto r = await(f.installer.uninstallPersonal("/data"));
    QVERIFY(!r.ok);
    const QString report = f.elevator->arg("--report");
    QVERIFY2(r.message.startsWith("boom Could not delete " + report + ": "), qPrintable(r.message));
    QCOMPARE(log.count("[agent] could not delete the report file: " + report + ": "), 1);
    // The run folder still holds the report folder, so rmdir fails as well and is logged once.
    QCOMPARE(log.count("[agent] could not delete the temporary folder: "), 1);
  }

  void reports_and_failures_data() {
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<bool>("hasReport");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrText");
    QTest::addColumn<QString>("message");
    // Each row is one outcome: a report, or without one, the exit code and standard error that
    // runElevated maps to a message.
    QTest::newRow("agent error") << QByteArray("error: service failed\n") << true << 1 << "" << "service failed";
    QTest::newRow("other text") << QByteArray("strange") << true << 1 << "" << "strange";
    QTest::newRow("dismissed") << QByteArray() << false << 126 << "Error executing command as another user: Request dismissed"
                               << "Cancelled at the authentication prompt.";
    // Standard error is trimmed before it becomes the message.
    QTest::newRow("stderr") << QByteArray() << false << 1 << "  boom  " << "boom";
    // <system> stands for the folder the test points ZELKAPP_AGENT_DIR at.
    QTest::newRow("silent") << QByteArray() << false << 4 << ""
                            << "zelk-agent exited with code 4. See <system>/logs for details.";
  }
  void reports_and_failures() {
    QFETCH(QByteArray, report);
    QFETCH(bool, hasReport);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrText);
    QFETCH(QString, message);
    Fixture f;
    // Only the installed copy exists, in a folder this user cannot look into.
    f.installUnit(f.dir.filePath("private/bin/zelk-agent"));
    if (hasReport) f.elevator->report = report;
    f.elevator->outcome = ElevatedRun{std::nullopt, exitCode, stderrText};
    // Set only around the run, since runElevated reads it when called.
    qputenv("ZELKAPP_AGENT_DIR", f.dir.filePath("system").toLocal8Bit());
    auto r = await(f.installer.uninstallPersonal("/data"));
    qunsetenv("ZELKAPP_AGENT_DIR");
    QCOMPARE(f.elevator->program, f.dir.filePath("private/bin/zelk-agent"));
    QCOMPARE(f.elevator->args.mid(0, 4), (QStringList{"uninstall", "--export-to", "/data", "--purge"}));
    QVERIFY(!r.ok);
    // The agent's log folder in use on this system.
    QCOMPARE(r.message, QString(message).replace("<system>", f.dir.filePath("system")));
    QVERIFY(f.leftovers().isEmpty());
  }

  void refused_before_anything_starts() {
    Fixture f;
    // No agent placed yet, so the first check refuses.
    QCOMPARE(await(f.installer.installPersonal("n", "/d", "pw", "")).message,
             QString("zelk-agent was not found next to the app."));
    f.placeAgent("app/bin/zelk-agent");
    // A password of blanks is refused before the elevator is called, as the still-empty program
    // confirms.
    QCOMPARE(await(f.installer.installPersonal("n", "/d", "   ", "")).message, QString("Set an access password first."));
    QVERIFY(f.elevator->program.isEmpty());
    // Blank rendezvous and name are left out.
    f.elevator->report = "ok";
    // A blank name and rendezvous still succeed.
    QVERIFY(await(f.installer.installPersonal(" ", "/d", "pw", " ")).ok);
    QVERIFY(!f.elevator->args.contains("--rendezvous"));
    QVERIFY(!f.elevator->args.contains("--name"));
  }

  void password_file_gone_when_elevation_cannot_start() {
    Fixture f;
    f.placeAgent("app/zelk-agent");
    // The run never started, yet the password file and folder must still be removed.
    f.elevator->outcome = ElevatedRun{ElevationError{ElevationError::Kind::CannotStart, "execvp: Permission denied"}, -1, {}};
    auto r = await(f.installer.installPersonal("n", "/d", "pw", ""));
    QCOMPARE(r.message, QString("Could not elevate: execvp: Permission denied"));
    QVERIFY(f.leftovers().isEmpty());
  }

  // As a user on a machine without pkexec, switching the service says what is
  // missing; with pkexec on the search path, the agent runs through it.
  void without_pkexec_the_user_learns_what_is_missing() {
    Fixture f;
    f.placeAgent("app/zelk-agent");
    QTemporaryDir bin;
    const QByteArray searchPath = qgetenv("PATH");
    auto restore = qScopeGuard([&] { qputenv("PATH", searchPath); });
    // PATH points at an empty folder so findExecutable cannot find pkexec; the guard restores PATH
    // however the test ends.
    qputenv("PATH", QFile::encodeName(bin.path()));
    // false makes the elevator go through pkexec rather than run the program directly.
    AgentInstaller installer{std::make_shared<PkexecElevator>(false), f.dir.filePath("app"),
                             f.dir.filePath("system/ZelkAppAgent.service"), f.dir.filePath("tmp")};
    const QString missing =
        "Could not elevate: Brevane needs pkexec (polkit) to ask for administrator rights, and it is not installed.";
    auto on = await(installer.installPersonal("n", "/d", "pw", ""));
    QVERIFY(!on.ok);
    QCOMPARE(on.message, missing);
    QCOMPARE(await(installer.uninstallPersonal("/d")).message, missing);
    QVERIFY(f.leftovers().isEmpty());

    QFile pkexec(bin.filePath("pkexec"));
    QVERIFY(pkexec.open(QIODevice::WriteOnly));
    // The fake pkexec writes each argument on its own line beside itself and exits 3 with no
    // stderr and no report, so the installer falls back to the exit-code message.
    pkexec.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$0.args\"\nexit 3\n");
    pkexec.close();
    QVERIFY(pkexec.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    auto r = await(installer.uninstallPersonal("/d"));
    QVERIFY(r.message.startsWith("zelk-agent exited with code 3."));
    QFile seen(bin.filePath("pkexec.args"));
    QVERIFY(seen.open(QIODevice::ReadOnly));
    const QStringList args = QString::fromUtf8(seen.readAll()).split('\n', Qt::SkipEmptyParts);
    // pkexec receives the agent program first, then the agent's own arguments.
    QCOMPARE(args.mid(0, 4), (QStringList{f.dir.filePath("app/zelk-agent"), "uninstall", "--export-to", "/d"}));
  }

  // The build puts the agent beside the application, where switching the
  // service on finds it.
  void the_build_puts_the_agent_beside_the_app() {
    // Skipped unless the harness names the build's binary folder.
    if (qEnvironmentVariableIsEmpty("ZELK_TEST_BIN_DIR")) QSKIP("run under CTest, beside a build");
    const QString app = qEnvironmentVariable("ZELK_TEST_BIN_DIR") + "/app";
    AgentInstaller installer{std::make_shared<StandInElevator>(), app, "/nonexistent/ZelkAppAgent.service", "/tmp"};
    const auto exe = installer.locateExe();
    QCOMPARE(exe, std::optional<QString>(app + "/zelk-agent"));
    QVERIFY(QFileInfo(*exe).isExecutable());
    // canonicalFilePath resolves links, so the final target must itself be named zelk-agent.
    QCOMPARE(QFileInfo(QFileInfo(*exe).canonicalFilePath()).fileName(), QString("zelk-agent"));
  }

  void arguments_travel_as_a_list() {
    // With euid 0 the elevator runs the program directly, so no prompt appears.
    if (::geteuid() != 0) QSKIP("needs root (otherwise pkexec would ask)");
    PkexecElevator elevator;
    // Blanks, a semicolon, command substitution and quotes would change meaning in a shell; the
    // check shows they reach the child as one argument.
    const QString tricky = "a b;$(echo no)'\"`x`";
    auto r = await(elevator.run("/bin/sh", {"-c", "printf %s \"$1\" >&2; exit 7", "sh", tricky}));
    QCOMPARE(r.exitCode, 7);
    QCOMPARE(r.standardError, tricky);
    // A missing program yields a start error rather than an exit code.
    auto missing = await(elevator.run("/nonexistent/zelk-agent", {}));
    QVERIFY(missing.startError);
  }
};

QTEST_GUILESS_MAIN(AgentInstallerTest)
#include "agent_installer_test.moc"
