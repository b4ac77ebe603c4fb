/*
 * Exercises ChatPanel through Qt Test. The slots check byte and clock formatting, and sending
 * through a MockSession with a panel rebuilt from the same chat log. They also check transfer
 * tiles updating in place as Broadcast events arrive, the default file picker's start folder, and
 * the attach flow with a picker whose answer the test controls. Entries reach the panel through
 * the log's signals, so many checks wait with QTRY_ rather than comparing at once.
 */
#include "widgets/chat_panel.h"

#include "service/mock_remote_service.h"
#include "test_await.h"
#include "widgets/snack_bar.h"

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace zelk::app;
using namespace zelk::app::testing;
using namespace std::chrono_literals;

namespace {

// Both helpers expect the row at i to hold a label of that object name: bubbles have "text", tiles
// have "status".
QString lineText(ChatPanel& p, int i) { return p.entryWidget(i)->findChild<QLabel*>("text")->text(); }
QString tileStatus(ChatPanel& p, int i) { return p.entryWidget(i)->findChild<QLabel*>("status")->text(); }

// A picker whose answer the test gives.
struct HeldPicker {
  // How often the panel asked for a picker, so a second attach while one is open can be shown to
  // do nothing.
  int calls = 0;
  std::shared_ptr<QPromise<std::expected<QString, QString>>> answer;
  ChatPanel::FilePicker fn() {
    return [this](QWidget*) {
      ++calls;
      // Each call makes a new promise, and give() answers whichever request came last.
      answer = std::make_shared<QPromise<std::expected<QString, QString>>>();
      answer->start();
      return answer->future();
    };
  }
  void give(std::expected<QString, QString> v) {
    answer->addResult(std::move(v));
    answer->finish();
  }
};

}  // namespace

class ChatPanelTest : public QObject {
  Q_OBJECT
 private slots:
  void sizes_and_times() {
    // Boundaries around each unit: 1023 stays in bytes, 1048575 rounds to 1024 KB because KB are
    // whole numbers, and MB and GB keep one decimal.
    const std::pair<qint64, const char*> sizes[] = {
        {0, "0 B"}, {512, "512 B"}, {1023, "1023 B"}, {1024, "1 KB"}, {10240, "10 KB"}, {1048575, "1024 KB"},
        {1048576, "1.0 MB"}, {1572864, "1.5 MB"}, {1073741824, "1.0 GB"}, {3221225472, "3.0 GB"}};
    for (auto [n, text] : sizes) QCOMPARE(ChatPanel::bytes(n), QString(text));
    QCOMPARE(ChatPanel::clock(QDateTime(QDate(2026, 1, 2), QTime(9, 5))), QString("09:05"));
    QCOMPARE(ChatPanel::clock(QDateTime(QDate(2026, 1, 2), QTime(21, 45))), QString("21:45"));
  }

  void chat_both_ways_and_lines_outlive_the_panel() {
    MockTimings t;
    // A short reply delay, so the mock's answer arrives within the QTRY wait.
    t.chatReply = 10ms;
    auto session = std::make_shared<MockSession>("123 456 789", t);
    QStringList sent;
    auto panel = std::make_unique<ChatPanel>(
        session->chatLog(), [&](const QString& s) { sent << s; session->sendChat(s); }, [](const QString&) {},
        nullptr, "Message the customer…");
    panel->resize(320, 480);
    panel->show();
    QCOMPARE(panel->emptyText(), QString("No messages yet"));
    QVERIFY(!panel->closeButton());  // no close callback, no close button

    // Only spaces: nothing is sent and the text stays.
    QTest::keyClicks(panel->input(), "   ");
    QTest::keyClick(panel->input(), Qt::Key_Return);
    QVERIFY(sent.isEmpty());
    QCOMPARE(panel->input()->toPlainText(), QString("   "));
    // Shift+Enter is a new line; Enter sends the trimmed text and clears the field.
    panel->input()->clear();
    QTest::keyClicks(panel->input(), "  hello");
    QTest::keyClick(panel->input(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(panel->input(), "there ");
    QTest::keyClick(panel->input(), Qt::Key_Return);
    // The leading spaces and the trailing space are trimmed, but the inner newline from
    // Shift+Enter stays.
    QCOMPARE(sent, QStringList{"hello\nthere"});
    QCOMPARE(panel->input()->toPlainText(), QString());

    // The own line comes back from the session, then the reply.
    QTRY_COMPARE(panel->entryCount(), 2);
    QCOMPARE(panel->emptyText(), QString());
    QCOMPARE(panel->entryWidget(0)->objectName(), QString("ownLine"));
    QCOMPARE(lineText(*panel, 0), QString("hello\nthere"));
    QCOMPARE(panel->entryWidget(1)->objectName(), QString("peerLine"));
    QCOMPARE(lineText(*panel, 1), MockSession::replyFor("hello\nthere"));

    // A panel built again later shows every line; one arriving meanwhile too.
    panel.reset();
    session->sendChat("second");
    QTRY_COMPARE(session->chatLog().entries().size(), 4);  // the line and its reply
    ChatPanel again(session->chatLog(), [](const QString&) {}, [](const QString&) {}, [] {}, "Message the customer…");
    // All four logged entries are built by the constructor of the new panel.
    QCOMPARE(again.entryCount(), 4);
    QCOMPARE(lineText(again, 2), QString("second"));
    QVERIFY(again.closeButton());
    QCOMPARE(again.closeButton()->toolTip(), QString("Hide chat"));
  }

  void transfer_tiles_update_in_place() {
    Broadcast<ChatMessage> chat;
    Broadcast<FileTransfer> transfers;
    ChatLog log(chat, transfers);
    ChatPanel panel(log, [](const QString&) {}, [](const QString&) {}, nullptr, "hint");
    panel.show();
    QStringList opened;
    panel.setFolderOpener([&](const QString& path) -> std::expected<void, QString> {
      opened << path;
      return std::unexpected(QString("no file manager"));
    });

    // Every event for t1 uses the same id; the test expects the tile to update in place, so the
    // count stays at 1.
    transfers.add({"t1", "report.pdf", 0, 0, false, FileTransferState::progress, {}, {}});
    QTRY_COMPARE(panel.entryCount(), 1);
    QCOMPARE(tileStatus(panel, 0), QString("0 B"));
    QCOMPARE(panel.entryWidget(0)->findChild<QProgressBar*>("progress")->maximum(), 0);  // indeterminate
    transfers.add({"t1", "report.pdf", 524288, 3145728, false, FileTransferState::progress, {}, {}});
    // 524288 bytes is 512 KB and 3145728 is 3.0 MB.
    QTRY_COMPARE(tileStatus(panel, 0), QString("512 KB of 3.0 MB"));
    QCOMPARE(panel.entryCount(), 1);
    QCOMPARE(panel.entryWidget(0)->findChild<QLabel*>("icon")->property("icon").toString(), QString("upload"));
    // A chat line between transfers takes index 1, so messages and transfers share one ordered
    // list.
    chat.add({"between", QDateTime::currentDateTime(), false});
    transfers.add({"t1", "report.pdf", 3145728, 3145728, false, FileTransferState::done, QString("/tmp/r"), {}});
    // t2 has an empty name and no error, so it shows "file" and the generic failure text.
    transfers.add({"t2", "", 10, 0, true, FileTransferState::failed, {}, {}});
    transfers.add({"t3", "in.txt", 5, 5, true, FileTransferState::done, QString("/home/u/Downloads/in.txt"), {}});
    // Done and incoming but without a path, so t4 gets no Open folder button.
    transfers.add({"t4", "x", 5, 5, true, FileTransferState::done, {}, {}});
    QTRY_COMPARE(panel.entryCount(), 5);
    QCOMPARE(tileStatus(panel, 0), QString("Sent"));
    QVERIFY(!panel.entryWidget(0)->findChild<QPushButton*>("openFolderButton"));
    QCOMPARE(lineText(panel, 1), QString("between"));
    QCOMPARE(tileStatus(panel, 2), QString("Transfer failed"));
    QCOMPARE(panel.entryWidget(2)->findChild<QLabel*>("name")->text(), QString("file"));
    QCOMPARE(tileStatus(panel, 3), QString("Received"));
    QCOMPARE(tileStatus(panel, 4), QString("Received"));
    QVERIFY(!panel.entryWidget(4)->findChild<QPushButton*>("openFolderButton"));  // no path
    // The opener set above records the path and returns an error, so the click also raises a snack
    // bar.
    panel.entryWidget(3)->findChild<QPushButton*>("openFolderButton")->click();
    QCOMPARE(opened, QStringList{"/home/u/Downloads/in.txt"});
    QCOMPARE(SnackBar::current(&panel), QString("Could not open: no file manager"));
  }

  void the_file_picker_opens_in_the_home_folder() {
    QWidget parent;
    parent.show();
    auto picked = ChatPanel::defaultPicker()(&parent);
    auto* d = parent.findChild<QFileDialog*>("filePicker");
    QVERIFY(d);
    QCOMPARE(d->directory().absolutePath(), QDir(QDir::homePath()).absolutePath());
    // Rejecting answers with an empty path rather than an error.
    d->reject();
    QVERIFY(await(picked).value().isEmpty());
  }

  void attaching_a_file() {
    Broadcast<ChatMessage> chat;
    Broadcast<FileTransfer> transfers;
    ChatLog log(chat, transfers);
    HeldPicker picker;
    QStringList files;
    ChatPanel panel(log, [](const QString&) {}, [&](const QString& p) { files << p; }, nullptr, "hint", picker.fn());
    panel.show();

    // Clicking marks the panel busy until the held answer is given.
    panel.attachButton()->click();
    QVERIFY(panel.picking());
    QVERIFY(!panel.attachButton()->isEnabled());
    QVERIFY(panel.findChild<QProgressBar*>("attachSpinner")->isVisible());
    panel.attach();  // again while open: nothing
    QCOMPARE(picker.calls, 1);
    picker.give(QString("/tmp/a.bin"));
    QTRY_VERIFY(!panel.picking());
    QVERIFY(panel.attachButton()->isEnabled());
    QCOMPARE(files, QStringList{"/tmp/a.bin"});

    panel.attach();
    // An empty answer is a cancel: picking ends and nothing is sent.
    picker.give(QString());  // cancelled
    QTRY_VERIFY(!panel.picking());
    QCOMPARE(files.size(), 1);

    // Captures debug log lines so the failure message can be counted.
    DebugLines debug;
    panel.attach();
    picker.give(std::unexpected(QString("no portal")));
    QTRY_VERIFY(!panel.picking());  // never stuck after a failure
    QVERIFY(panel.attachButton()->isEnabled());
    QCOMPARE(debug.count("[chat] file picker failed: no portal"), 1);
    QCOMPARE(SnackBar::current(&panel), QString("Could not open the file picker: no portal"));
    QCOMPARE(files.size(), 1);
  }
};

QTEST_MAIN(ChatPanelTest)
#include "chat_panel_test.moc"
