/*
 * Checks the autostart entry against a real temporary folder. One test writes an entry, reads it
 * back and removes it. One shows that any desktop entry with an Exec counts as on, while a file
 * that is not an entry is neither counted nor deleted. One shows that a folder that cannot be
 * created makes enabling fail.
 */
#include "platform/windows_startup.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace zelk::app;

class WindowsStartupTest : public QObject {
  Q_OBJECT
 private slots:
  void written_read_back_and_removed() {
    QTemporaryDir dir;
    // A path with a space, a quote, a dollar, a backslash and a percent.
    const QString program = "/opt/My Apps/zel\"k$a\\pp%1";
    WindowsStartup s("Brevane", dir.filePath("autostart"), program);
    QVERIFY(!s.isEnabled());
    QVERIFY(s.setEnabled(true));  // creates the folder
    QVERIFY(s.isEnabled());
    QCOMPARE(s.entryPath(), dir.filePath("autostart/Brevane.desktop"));
    // The path must come back as one argument, untouched by the quoting, escaping and percent
    // doubling on the way in.
    QCOMPARE(*s.execArguments(), (QStringList{program, "--minimized"}));
    QVERIFY(s.setEnabled(true));  // twice: same data, still true
    QCOMPARE(*s.execArguments(), (QStringList{program, "--minimized"}));
    QVERIFY(s.setEnabled(false));
    QVERIFY(!QFile::exists(s.entryPath()));
    QVERIFY(!s.isEnabled());
  }

  void another_programs_entry_counts_and_foreign_files_stay() {
    QTemporaryDir dir;
    WindowsStartup s("Brevane", dir.path(), "/usr/bin/zelkapp");
    QFile f(s.entryPath());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[Desktop Entry]\nType=Application\nExec=/somewhere/else\n");
    f.close();
    QVERIFY(s.isEnabled());
    // Not a desktop entry (no group, no Exec): off, and left in place.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Without a [Desktop Entry] header isEnabled is false. setEnabled(false) therefore reports
    // success without removing the file.
    f.write("\x01\x02binary");
    f.close();
    QVERIFY(!s.isEnabled());
    QVERIFY(s.setEnabled(false));
    QVERIFY(QFile::exists(s.entryPath()));
  }

  void unwritable_folder_fails() {
    QTemporaryDir dir;
    QFile blocker(dir.filePath("file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // "file" is an ordinary file, so the folder "file/autostart" can never be made.
    WindowsStartup s("Brevane", dir.filePath("file/autostart"), "/usr/bin/zelkapp");
    QVERIFY(!s.setEnabled(true));
    QVERIFY(!s.isEnabled());
  }
};

QTEST_GUILESS_MAIN(WindowsStartupTest)
#include "windows_startup_test.moc"
