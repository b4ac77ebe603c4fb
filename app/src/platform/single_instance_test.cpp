#include "platform/single_instance.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zelk::app;

namespace single_instance_test {

// One real zelkapp, offscreen, in a home of the test's own; what it writes
// to its output is collected as it comes.
class App {
 public:
  App(const QString& program, const QProcessEnvironment& env, const QStringList& args = {}) {
    proc_.setProcessEnvironment(env);
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&proc_, &QProcess::readyRead, &proc_, [this] { output_ += proc_.readAll(); });
    proc_.start(program, args);
  }
  ~App() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished();
    }
  }
  QProcess& proc() { return proc_; }
  bool running() const { return proc_.state() == QProcess::Running; }
  QString output() {
    output_ += proc_.readAll();
    return QString::fromLocal8Bit(output_);
  }
  // Ends on its own within the bound (it never shows a window then).
  bool leaves() { return proc_.waitForFinished(20000) && proc_.exitStatus() == QProcess::NormalExit; }

 private:
  QProcess proc_;
  QByteArray output_;
};

}  // namespace single_instance_test

using single_instance_test::App;

class SingleInstanceTest : public QObject {
  Q_OBJECT
  QTemporaryDir home_;
  QString program_;

  QString path(const QString& rel) const { return home_.filePath(rel); }

  QProcessEnvironment envFor(const QString& dataDir) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("BREVANE_DATA_DIR", dataDir);
    env.insert("HOME", home_.path());
    env.insert("XDG_CONFIG_HOME", path("config"));
    env.insert("XDG_DATA_HOME", path("share"));
    env.insert("XDG_STATE_HOME", path("state"));
    env.insert("XDG_CACHE_HOME", path("cache"));
    env.insert("XDG_RUNTIME_DIR", path("run"));
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path("no-bus"));
    return env;
  }

  // Past its start-up checks: it is choosing its remote service.
  static bool waitStarted(App& app) {
    return QTest::qWaitFor([&] { return app.output().contains("[zelk-ffi] "); }, 20000);
  }
  // Listening: the copy that runs with the folder answers on its socket.
  static bool listening(const QString& dataDir) {
    QLocalSocket probe;
    probe.connectToServer(SingleInstance::serverName(dataDir));
    return probe.waitForConnected(1000);
  }
  static bool waitListening(const QString& dataDir) {
    return QTest::qWaitFor([&] { return listening(dataDir); }, 20000);
  }
  static qint64 lockHolder(const QString& dataDir) {
    qint64 pid = 0;
    QString host, app;
    QLockFile(SingleInstance::lockPath(dataDir)).getLockInfo(&pid, &host, &app);
    return pid;
  }

 private slots:
  void initTestCase() {
    if (qEnvironmentVariableIsEmpty("ZELK_TEST_BIN_DIR")) QSKIP("run under CTest, beside a build");
    program_ = qEnvironmentVariable("ZELK_TEST_BIN_DIR") + "/app/zelkapp";
    QVERIFY(QFileInfo(program_).isExecutable());
    QVERIFY(QDir().mkpath(path("config/Brevane")));
    QVERIFY(QDir().mkdir(path("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // No rendezvous server answers here: the engine stays offline.
    QFile prefs(path("config/Brevane/zelkapp.conf"));
    QVERIFY(prefs.open(QIODevice::WriteOnly));
    prefs.write("[General]\nrendezvous_addr=127.0.0.1:9\n");
    prefs.close();
    // The socket names live in the runtime folder the copies use.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path("run")));
  }

  // A second start with the same data folder brings the running copy's window
  // forward and leaves; a start with another folder runs beside them.
  void a_second_start_hands_over_to_the_running_copy() {
    const QString data = path("data-a");
    App first(program_, envFor(data), {"--minimized"});
    QVERIFY2(waitStarted(first), qPrintable(first.output()));

    App second(program_, envFor(data));
    QVERIFY2(second.leaves(), qPrintable(second.output()));
    QCOMPARE(second.proc().exitCode(), 0);
    QVERIFY(!second.output().contains("already running"));
    QTRY_VERIFY2_WITH_TIMEOUT(first.output().contains("[window] another start asked for the window"),
                              qPrintable(first.output()), 20000);
    QVERIFY(first.running());
    QVERIFY(listening(data));
    QCOMPARE(lockHolder(data), first.proc().processId());

    const QString other = path("data-b");
    App beside(program_, envFor(other));
    QVERIFY2(waitListening(other), qPrintable(beside.output()));
    QCOMPARE(lockHolder(other), beside.proc().processId());
    QVERIFY(first.running());
  }

  // A live holder of the folder that does not answer: the start says so and fails.
  void an_unreachable_running_copy_is_reported() {
    const QString data = path("data-c");
    QVERIFY(QDir().mkpath(data));
    QLockFile held(SingleInstance::lockPath(data));
    QVERIFY(held.tryLock(0));
    App start(program_, envFor(data));
    QVERIFY2(start.leaves(), qPrintable(start.output()));
    QCOMPARE(start.proc().exitCode(), 1);
    QVERIFY2(start.output().contains("Brevane is already running.\n"), qPrintable(start.output()));
  }

  // A copy that died leaves its lock and socket behind; the next start runs
  // anyway and takes later starts over.
  void a_dead_copy_does_not_block_the_next_start() {
    const QString data = path("data-d");
    App first(program_, envFor(data));
    QVERIFY2(waitListening(data), qPrintable(first.output()));
    first.proc().kill();
    QVERIFY(first.proc().waitForFinished());
    QVERIFY(QFile::exists(SingleInstance::lockPath(data)));

    App next(program_, envFor(data));
    QVERIFY2(QTest::qWaitFor([&] { return lockHolder(data) == next.proc().processId() && listening(data); }, 20000),
             qPrintable(next.output()));
    App third(program_, envFor(data));
    QVERIFY2(third.leaves(), qPrintable(third.output()));
    QCOMPARE(third.proc().exitCode(), 0);
    QVERIFY(next.running());
  }
};

QTEST_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
