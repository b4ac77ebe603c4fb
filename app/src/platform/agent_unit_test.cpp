/*
 * Checks that AgentUnit picks the same unit path as the agent's service control and reads the
 * program from ExecStart lines of several shapes. Unit files are written into one temporary
 * folder, each replacing the last.
 */
#include "platform/agent_unit.h"

#include "service/agent_control.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace zelk::app;

class AgentUnitTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

  QString unit(const QByteArray& text) {
    const QString path = dir_.filePath("ZelkAppAgent.service");
    QFile f(path);
    // Truncate so a longer earlier unit leaves no tail behind.
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text);
    return path;
  }

 private slots:
  // The same choice as the agent's service control: its stand-in's variable
  // first, then systemd's system unit folder, then the stand-in's default.
  void found_where_the_agent_puts_it() {
    QCOMPARE(AgentUnit::path("/tmp/svc", true), QString("/tmp/svc/ZelkAppAgent.service"));
    QCOMPARE(AgentUnit::path("/tmp/svc", false), QString("/tmp/svc/ZelkAppAgent.service"));
    QCOMPARE(AgentUnit::path("", true), QString("/etc/systemd/system/ZelkAppAgent.service"));
    QCOMPARE(AgentUnit::path("", false), QString("/var/lib/zelkapp-service/ZelkAppAgent.service"));

    // Installed means: the unit is there, in the stand-in's folder too.
    qputenv("ZELKAPP_SERVICE_DIR", dir_.path().toUtf8());
    QCOMPARE(AgentUnit::path(), dir_.filePath("ZelkAppAgent.service"));
    QVERIFY(!AgentControl::isInstalled());
    unit("[Service]\nExecStart=\"/x/zelk-agent\" run\n");
    QVERIFY(AgentControl::isInstalled());
    QFile::remove(dir_.filePath("ZelkAppAgent.service"));
    qunsetenv("ZELKAPP_SERVICE_DIR");
  }

  void the_program_its_exec_start_names_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("program");
    QTest::newRow("as the agent writes it")
        << QByteArray("[Unit]\nDescription=Brevane Agent\n\n[Service]\nType=simple\nUser=root\n"
                      "ExecStart=\"/var/lib/zelkapp/bin/zelk-agent\" run\n\n[Install]\nWantedBy=multi-user.target\n")
        << "/var/lib/zelkapp/bin/zelk-agent";
    QTest::newRow("a path with a blank") << QByteArray("ExecStart=\"/opt/my apps/zelk-agent\" run\n") << "/opt/my apps/zelk-agent";
    QTest::newRow("unquoted, with a prefix") << QByteArray("ExecStart=-/usr/bin/zelk-agent run\n") << "/usr/bin/zelk-agent";
    // An empty expected program means nothing at all is expected, not an empty string.
    QTest::newRow("no ExecStart") << QByteArray("[Service]\nType=simple\n") << "";
    QTest::newRow("an empty one") << QByteArray("ExecStart=\n") << "";
    QTest::newRow("an open quote") << QByteArray("ExecStart=\"/x/zelk-agent run\n") << "";
  }
  void the_program_its_exec_start_names() {
    QFETCH(QByteArray, text);
    QFETCH(QString, program);
    QCOMPARE(AgentUnit::program(unit(text)), program.isEmpty() ? std::nullopt : std::optional(program));
  }

  // A unit that cannot be opened yields nothing.
  void no_unit_names_no_program() { QCOMPARE(AgentUnit::program(dir_.filePath("missing.service")), std::nullopt); }
};

QTEST_GUILESS_MAIN(AgentUnitTest)
#include "agent_unit_test.moc"
