/*
 * Qt Test cases that drive a SessionScreen against either a MockSession or a StagedSession wrapped
 * around one. Fast mock timings let the QTRY macros wait for stats, file steps and reboots. The
 * cases cover the status figures, the end and disconnect paths, the key release on teardown, link
 * icons, the narrow status bar, the menus, reboot confirmation, file sending, moving the chat
 * between layouts, and keyboard reachability.
 */
#include "screens/session_screen.h"

#include "service/mock_remote_service.h"
#include "test_await.h"
#include "widgets/confirm_dialog.h"
#include "widgets/remote_video_view.h"
#include "widgets/snack_bar.h"

#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using namespace zelk::app;
using namespace zelk::app::testing;
using namespace std::chrono_literals;

namespace {

// Short mock intervals, so stats ticks and file or reboot results arrive within the QTRY timeouts.
MockTimings quick() {
  MockTimings t;
  t.frame = 5ms;
  t.stats = 10ms;
  t.fileStep = 2ms;
  t.reboot = 1ms;
  return t;
}

// The demonstration session, with the link path, file offers and reboots a
// test stages, and a record of the menu choices that reached it.
class StagedSession : public SessionHandle {
 public:
  // The streams, chat and end come from the mock. Settings are recorded instead of forwarded, and
  // setting `refuseFile` or `refuseReboot` makes the matching call return an already-failed
  // future.
  MockSession mock{"123 456 789", quick()};
  QString link = QStringLiteral("direct");
  std::optional<ZelkError> refuseFile;
  std::optional<ZelkError> refuseReboot;
  QList<quint32> monitorsSet;
  QList<QualityPreset> qualitiesSet;
  QList<bool> reboots;
  QStringList files;
  // What reached the session, in order, kept beyond its end.
  std::shared_ptr<QStringList> trail = std::make_shared<QStringList>();
  ~StagedSession() override { *trail << "gone"; }

  QString pcId() const override { return mock.pcId(); }
  Broadcast<QImage>& frames() override { return mock.frames(); }
  Broadcast<SessionStats>& stats() override { return mock.stats(); }
  Broadcast<ChatMessage>& chat() override { return mock.chat(); }
  Broadcast<FileTransfer>& fileTransfers() override { return mock.fileTransfers(); }
  ChatLog& chatLog() override { return mock.chatLog(); }
  QFuture<QString> ended() override { return mock.ended(); }
  QString linkPath() const override { return link; }
  // Only the key's direction is recorded, which is enough to check that held keys are released.
  void sendKey(quint32, bool down, quint32) override { *trail << (down ? "down" : "up"); }
  void sendPointer(int b, double x, double y, double s) override { mock.sendPointer(b, x, y, s); }
  void sendChat(const QString& text) override { mock.sendChat(text); }
  void setQuality(QualityPreset p) override { qualitiesSet << p; }
  void setMonitor(quint32 i) override { monitorsSet << i; }
  void disconnect() override {
    *trail << "disconnect";
    mock.disconnect();
  }
  QFuture<Done> sendFile(const QString& path) override {
    files << path;
    if (refuseFile) return QtFuture::makeReadyFuture(Done(std::unexpected(*refuseFile)));
    return mock.sendFile(path);
  }
  QFuture<Done> reboot(bool safeMode) override {
    reboots << safeMode;
    if (refuseReboot) return QtFuture::makeReadyFuture(Done(std::unexpected(*refuseReboot)));
    return mock.reboot(safeMode);
  }
};

// A missing label aborts the whole test run with qFatal rather than failing a single case.
QAction* item(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  qFatal("no menu item %s", qPrintable(text));
}

// Answers the confirmation that opens next.
void answer(QWidget& page, const QString& expectTitle, bool confirm) {
  // Waits for the dialog as a child of the page's window, checks its title, then clicks "Reboot"
  // or "Cancel". The test fails if neither button is found.
  auto* d = waitForChild<ConfirmDialog>(*page.window());
  QVERIFY(d);
  QCOMPARE(d->windowTitle(), expectTitle);
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->text() == (confirm ? "Reboot" : "Cancel")) return b->click();
  QFAIL("no button");
}

}  // namespace

class SessionScreenTest : public QObject {
  Q_OBJECT
 private slots:
  // Before the first stats tick every figure is a dash and the link shows the mock's default path.
  // A Disconnect click emits one `closing` with an empty reason, and waiting afterwards shows that
  // the session's own end does not add a second one.
  void figures_frames_and_disconnect() {
    auto session = std::make_shared<MockSession>("123 456 789", quick());
    SessionScreen page(session);
    page.resize(800, 600);
    page.show();
    QVERIFY(page.title().endsWith(QString::fromUtf8("Session · 123 456 789")));
    QCOMPARE(page.statusText(), QString::fromUtf8("— fps | — ms | — kbps | direct | Balanced"));
    // No picture yet: positions are relative to the whole view.
    QCOMPARE(page.view()->pictureRect(), QRectF(page.view()->rect()));
    QTRY_VERIFY(!page.statusText().startsWith(QString::fromUtf8("—")));
    QVERIFY(page.statusText().contains(" fps | "));

    QSignalSpy closing(&page, &SessionScreen::closing);
    page.disconnectButton()->click();
    QCOMPARE(closing.size(), 1);
    QCOMPARE(closing.first().first().toString(), QString());
    QTest::qWait(20);
    QCOMPARE(closing.size(), 1);  // "You disconnected." is not shown
  }

  // Here the end comes from the handle, so the page forwards the mock's reason. Destroying the
  // page afterwards must not disconnect again, because `leaving_` is already set.
  void a_session_ended_by_the_pc_closes_with_its_reason() {
    auto session = std::make_shared<MockSession>("123 456 789", quick());
    auto page = std::make_unique<SessionScreen>(session);
    QSignalSpy closing(page.get(), &SessionScreen::closing);
    // The end as the handle reports it; the page passes the reason on.
    session->disconnect();
    QTRY_COMPARE(closing.size(), 1);
    QCOMPARE(closing.first().first().toString(), QString("You disconnected."));
    page.reset();  // gone after the end: no second disconnect
  }

  // The page holds the only reference to the session, so destroying it shows the full order: key
  // up, disconnect, then the session itself going.
  void held_keys_reach_the_session_before_it_goes() {
    auto session = std::make_shared<StagedSession>();
    const auto trail = session->trail;
    auto page = std::make_unique<SessionScreen>(std::move(session));
    page->view()->key(38, true, {});  // A, still held when the page goes
    page.reset();  // the page held the last reference
    QCOMPARE(*trail, (QStringList{"down", "up", "disconnect", "gone"}));
  }

  // Each path builds its own page and checks both the icon name and that the path text appears in
  // the status bar.
  void link_path_icons() {
    const std::pair<const char*, const char*> cases[] = {
        {"relay", "cloud"}, {"direct", "lan"}, {"direct-lan", "lan"}, {"linking\u2026", "help"}};
    for (auto [path, icon] : cases) {
      auto session = std::make_shared<StagedSession>();
      session->link = QString::fromUtf8(path);
      SessionScreen page(session);
      QCOMPARE(page.linkIcon(), QString(icon));
      QVERIFY(page.statusText().contains(QString::fromUtf8(path)));
    }
  }

  // At 400 pixels every figure must stay whole: no visible scroll bar, each label at least as wide
  // as its text, and the text's line height centred inside the 34-pixel bar.
  void a_narrow_status_bar_shows_its_texts_whole() {
    auto session = std::make_shared<StagedSession>();
    session->link = QStringLiteral("direct-lan");
    SessionScreen page(session);
    page.resize(400, 700);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    auto* bar = page.findChild<QFrame*>("sessionStatusBar");
    QVERIFY(bar);
    // No scroll bar over the texts, and each text as tall and wide as it needs.
    for (const QScrollBar* sb : bar->findChildren<QScrollBar*>()) QVERIFY(!sb->isVisible());
    for (const QLabel* l : bar->findChildren<QLabel*>()) {
      if (l->text().isEmpty() || !l->isVisible()) continue;
      QVERIFY2(l->width() >= l->fontMetrics().horizontalAdvance(l->text()), qPrintable(l->text()));
      const QRect onBar(l->mapTo(bar, QPoint(0, 0)), l->size());
      const int ink = l->fontMetrics().height();
      QVERIFY2(onBar.top() + (l->height() - ink) / 2 >= 0 && onBar.top() + (l->height() + ink) / 2 <= bar->height(),
               qPrintable(l->text()));
    }
  }

  // The mock offers two monitors. Picking one moves the check and sends its zero-based index; the
  // quality preset is sent only when chosen, never at start.
  void menus_reach_the_session() {
    auto session = std::make_shared<StagedSession>();
    SessionScreen page(session);
    page.resize(800, 600);
    page.show();
    QCOMPARE(page.monitorMenu()->actions().size(), 2);
    QVERIFY(item(page.monitorMenu(), "Monitor 1")->isChecked());
    item(page.monitorMenu(), "Monitor 2")->trigger();
    QCOMPARE(session->monitorsSet, QList<quint32>{1});
    QVERIFY(item(page.monitorMenu(), "Monitor 2")->isChecked());
    QVERIFY(!item(page.monitorMenu(), "Monitor 1")->isChecked());

    QVERIFY(item(page.qualityMenu(), "Balanced")->isChecked());
    QVERIFY(session->qualitiesSet.isEmpty());  // nothing is sent at start
    item(page.qualityMenu(), "Speed")->trigger();
    QCOMPARE(session->qualitiesSet, QList<QualityPreset>{QualityPreset::speed});
    QVERIFY(page.statusText().endsWith("| Speed"));
    QVERIFY(item(page.qualityMenu(), "Speed")->isChecked());
  }

  // Cancelling sends nothing. Confirming sends the Safe Mode flag and shows the success snack bar.
  // A dialog still open when its page is deleted disappears with it, and a refused reboot shows
  // the error message.
  void reboot_asks_first() {
    auto session = std::make_shared<StagedSession>();
    QWidget window;
    auto* page = new SessionScreen(session, {}, &window);
    window.resize(800, 600);
    page->resize(800, 600);
    window.show();

    item(page->rebootMenu(), "Reboot to Safe Mode")->trigger();
    answer(*page, "Reboot into Safe Mode?", false);
    QTest::qWait(20);
    QVERIFY(session->reboots.isEmpty());

    item(page->rebootMenu(), "Reboot to Safe Mode")->trigger();
    answer(*page, "Reboot into Safe Mode?", true);
    QTRY_COMPARE(SnackBar::current(&window), QString("Reboot command sent"));
    QCOMPARE(session->reboots, QList<bool>{true});

    // A question still open when the page goes is withdrawn with it.
    {
      auto other = std::make_shared<StagedSession>();
      auto* gone = new SessionScreen(other, {}, &window);
      item(gone->rebootMenu(), "Reboot")->trigger();
      QPointer<ConfirmDialog> open = waitForChild<ConfirmDialog>(window);
      QVERIFY(open && open->isVisible());
      delete gone;
      QTRY_VERIFY(!open);
      QVERIFY(other->reboots.isEmpty());
    }

    session->refuseReboot = ZelkError("error", "not allowed");
    item(page->rebootMenu(), "Reboot")->trigger();
    answer(*page, "Reboot remote PC?", true);
    QTRY_COMPARE(SnackBar::current(&window), QString("Could not send the reboot command: not allowed"));
    QCOMPARE(session->reboots, (QList<bool>{true, false}));
  }

  // The picker returns whatever `picked` holds at each click. The second pick is refused, so the
  // snack bar carries the error and the attach button is usable again.
  void sending_a_file() {
    auto session = std::make_shared<StagedSession>();
    auto picked = std::make_shared<std::expected<QString, QString>>(QString("/tmp/notes.txt"));
    QWidget window;
    auto* page = new SessionScreen(
        session, [picked](QWidget*) { return QtFuture::makeReadyFuture(*picked); }, &window);
    window.resize(800, 600);
    page->resize(800, 600);
    window.show();

    page->chatPanel()->attachButton()->click();
    QTRY_COMPARE(session->files, QStringList{"/tmp/notes.txt"});
    // The transfer's progress and result show in the chat panel.
    QTRY_VERIFY(page->chatPanel()->entryCount() == 1 &&
                page->chatPanel()->entryWidget(0)->findChild<QLabel*>("status")->text() == "Sent");
    QCOMPARE(SnackBar::current(&window), QString());

    session->refuseFile = ZelkError("error", "could not open /tmp/gone: No such file");
    *picked = QString("/tmp/gone");
    page->chatPanel()->attachButton()->click();
    QTRY_COMPARE(SnackBar::current(&window), QString("Could not send the file: could not open /tmp/gone: No such file"));
    QVERIFY(page->chatPanel()->attachButton()->isEnabled());
  }

  // At 650 pixels the page is narrow but keeps the labelled Disconnect. The same panel keeps its
  // typed text and lines across the moves. Clicks on the sheet keep the drawer open and clicks
  // beside it close it, while Escape from the input closes it too.
  void layouts_keep_their_state() {
    auto session = std::make_shared<StagedSession>();
    SessionScreen page(session);
    page.resize(800, 600);
    page.show();
    page.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&page));
    QVERIFY(page.sidePanelShown());
    QVERIFY(page.disconnectButton()->isVisible());
    QVERIFY(!page.disconnectIconButton()->isVisible());
    session->sendChat("line one");
    QTRY_COMPARE(page.chatPanel()->entryCount(), 1);
    QTest::keyClicks(page.chatPanel()->input(), "half typed");
    item(page.qualityMenu(), "Quality")->trigger();
    item(page.monitorMenu(), "Monitor 2")->trigger();

    // Narrow: the chat moves into the closed drawer, with its text and lines.
    page.resize(650, 600);
    QVERIFY(!page.sidePanelShown());
    QVERIFY(!page.drawerOpen());
    QVERIFY(page.chatVisible());
    QVERIFY(page.disconnectButton()->isVisible());
    // The first press only switches to "Show chat" with the badge; the second opens the drawer.
    page.chatButton()->click();
    QCOMPARE(page.chatButton()->toolTip(), QString("Show chat"));
    QVERIFY(page.chatButton()->property("badge").toBool());
    QVERIFY(!page.drawerOpen());
    page.chatButton()->click();
    QVERIFY(page.drawerOpen());
    QVERIFY(page.chatPanel()->isVisible());
    QCOMPARE(page.chatPanel()->input()->toPlainText(), QString("half typed"));
    QCOMPARE(page.chatPanel()->entryCount(), 1);
    QVERIFY(page.chatPanel()->input()->hasFocus());
    // The panel's own close hides the chat but leaves the drawer open.
    page.chatPanel()->closeButton()->click();
    QVERIFY(!page.chatVisible());
    QVERIFY(page.drawerOpen());
    QTest::keyClick(page.chatPanel()->input(), Qt::Key_Escape);
    QVERIFY(!page.drawerOpen());
    // A press on the sheet keeps the drawer; one beside it closes it.
    page.chatButton()->click();
    QVERIFY(page.drawerOpen());
    auto* drawer = page.findChild<QWidget*>("chatDrawer");
    QTest::mouseClick(page.chatPanel(), Qt::LeftButton, {}, QPoint(page.chatPanel()->width() / 2, 60));
    QVERIFY(page.drawerOpen());
    QTest::mouseClick(drawer, Qt::LeftButton, {}, QPoint(20, 300));
    QVERIFY(!page.drawerOpen());
    QVERIFY(page.chatVisible());

    page.chatButton()->click();  // hidden again
    QVERIFY(!page.chatVisible());
    // Below 600 the Disconnect control is an icon button.
    page.resize(500, 600);
    QVERIFY(!page.disconnectButton()->isVisible());
    QVERIFY(page.disconnectIconButton()->isVisible());
    QCOMPARE(page.disconnectIconButton()->toolTip(), QString("Disconnect"));

    // Wide again: chat hidden stays hidden until pressed; everything kept.
    page.resize(900, 600);
    QVERIFY(!page.sidePanelShown());
    page.chatButton()->click();
    QVERIFY(page.sidePanelShown());
    QVERIFY(!page.drawerOpen());
    QCOMPARE(page.chatPanel()->input()->toPlainText(), QString("half typed"));
    QCOMPARE(page.chatPanel()->entryCount(), 1);
    QVERIFY(page.statusText().endsWith("| Quality"));
    QVERIFY(item(page.monitorMenu(), "Monitor 2")->isChecked());
    QCOMPARE(page.chatButton()->toolTip(), QString("Hide chat"));
    // On a wide window the first press hides the side panel.
    page.chatButton()->click();
    QVERIFY(!page.sidePanelShown());
  }

  // At 800 pixels the icon Disconnect is hidden, so the visibility filter skips it. The walk
  // expects the chain from the toolbar to end at the view, with a separate chain inside the chat
  // panel, and Enter in the input sends.
  void every_control_is_named_and_reachable_by_keyboard() {
    auto session = std::make_shared<StagedSession>();
    SessionScreen page(session);
    page.resize(800, 600);
    page.show();
    for (QWidget* w : page.findChildren<QWidget*>()) {
      const bool interactive = qobject_cast<QAbstractButton*>(w) || qobject_cast<QPlainTextEdit*>(w);
      if (!interactive || !w->isVisibleTo(&page)) continue;
      QVERIFY2(!w->objectName().isEmpty(), qPrintable(w->metaObject()->className()));
      QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));
      QVERIFY2(w->focusPolicy() & Qt::TabFocus, qPrintable(w->objectName()));
    }
    page.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&page));
    auto walk = [&](QWidget* from, int steps) {
      from->setFocus(Qt::TabFocusReason);
      QStringList seen{QApplication::focusWidget()->objectName()};
      for (int i = 0; i < steps; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        seen << QApplication::focusWidget()->objectName();
      }
      return seen;
    };
    QCOMPARE(walk(page.findChild<QWidget*>("monitorButton"), 5),
             (QStringList{"monitorButton", "qualityButton", "rebootButton", "chatButton", "disconnectButton",
                          "remoteVideoView"}));
    QCOMPARE(walk(page.chatPanel()->attachButton(), 3),
             (QStringList{"attachButton", "chatInput", "sendButton", "chatCloseButton"}));
    // Enter in the chat input sends.
    page.chatPanel()->input()->setFocus();
    QTest::keyClicks(page.chatPanel()->input(), "hi");
    QTest::keyClick(page.chatPanel()->input(), Qt::Key_Enter);
    QTRY_COMPARE(page.chatPanel()->entryCount(), 1);
  }
};

QTEST_MAIN(SessionScreenTest)
#include "session_screen_test.moc"
