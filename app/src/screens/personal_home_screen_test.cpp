/*
 * Tests the Home page. The first test checks the switch at 760 px between side by side and
 * stacked, with the same two panel objects moved rather than rebuilt. The second makes a full pass
 * through the pages: it pairs through the add-PC overlay, connects with a password and ends the
 * session, using MockRemoteService with short timings. Each test loads an AppState with null
 * settings and secrets arguments and a startup entry in a temporary directory.
 */
#include "screens/personal_home_screen.h"

#include "screens/add_pc_screen.h"
#include "screens/session_screen.h"
#include "service/mock_remote_service.h"
#include "widgets/connect_password_dialog.h"
#include "widgets/my_pcs_panel.h"
#include "widgets/remote_video_view.h"
#include "settings/app_state.h"
#include "test_await.h"

#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

using namespace zelk::app;
using zelk::app::testing::await;
using namespace std::chrono_literals;

class PersonalHomeScreenTest : public QObject {
  Q_OBJECT
 private slots:
  void panels_side_by_side_from_760_and_kept_when_switching() {
    QTemporaryDir dir;
    auto state = await(AppState::load({nullptr, nullptr, std::make_shared<WindowsStartup>("Brevane", dir.path(), "/x")}, this));
    MockRemoteService service;
    PersonalHomeScreen page(service, *state);
    QWidget* thisPc = page.thisPcPanel();
    QWidget* myPcs = page.myPcsPanel();
    page.resize(760, 600);
    page.show();
    // Waited for because the width can change after show() before it settles.
    QTRY_COMPARE(page.width(), 760);
    QVERIFY(page.sideBySide());
    QVERIFY(thisPc->mapTo(&page, QPoint()).x() < myPcs->mapTo(&page, QPoint()).x());
    // Side by side, the panels share their top edge, and This PC is on the left.
    QCOMPARE(thisPc->mapTo(&page, QPoint()).y(), myPcs->mapTo(&page, QPoint()).y());

    // One pixel below kSideBySideFrom.
    page.resize(759, 600);
    QTRY_VERIFY(!page.sideBySide());
    // The same panel objects, now one above the other.
    QCOMPARE(page.thisPcPanel(), thisPc);
    QCOMPARE(page.myPcsPanel(), myPcs);
    // Waited for because the stacked layout is only laid out once the event loop runs.
    QTRY_VERIFY(thisPc->mapTo(&page, QPoint()).y() < myPcs->mapTo(&page, QPoint()).y());
    QVERIFY(thisPc->isVisible());
    QVERIFY(myPcs->isVisible());
  }

  void pair_connect_and_end_through_the_pages() {
    QTemporaryDir dir;
    auto state = await(AppState::load({nullptr, nullptr, std::make_shared<WindowsStartup>("Brevane", dir.path(), "/x")}, this));
    MockTimings t;
    t.pair = t.connect = 10ms;
    t.frame = 5ms;
    MockRemoteService service(t);
    QWidget window;
    window.resize(900, 700);
    auto* page = new PersonalHomeScreen(service, *state, &window);
    page->resize(900, 700);
    window.show();
    auto* panel = static_cast<MyPcsPanel*>(page->myPcsPanel());
    // With no PCs yet, the panel's empty-state add button shows; QTRY waits for it.
    QTRY_VERIFY(!panel->emptyAddButton()->isHidden());
    panel->emptyAddButton()->click();
    AddPcScreen* add = nullptr;
    QTRY_VERIFY((add = window.findChild<AddPcScreen*>()) != nullptr);
    add->idField()->setText("123 456 789");
    // This is the code the staged pairing accepts in the add-PC test; the name is left at its
    // default.
    add->codeField()->setText("6091 7250");
    add->pairButton()->click();
    QMessageBox* note = nullptr;
    QTRY_VERIFY((note = window.findChild<QMessageBox*>("pairedNote")) != nullptr);
    note->accept();
    QTRY_VERIFY(panel->tile("123456789") != nullptr);
    // The overlay finishes on the answer, so the add-PC page leaves the window.
    QTRY_VERIFY(!window.findChild<AddPcScreen*>());

    panel->tile("123456789")->click();
    ConnectPasswordDialog* d = nullptr;
    QTRY_VERIFY((d = window.findChild<ConnectPasswordDialog*>()) != nullptr);
    d->passwordField()->setText("pw");
    d->submit();
    SessionScreen* session = nullptr;
    QTRY_VERIFY((session = window.findChild<SessionScreen*>()) != nullptr);
    QTRY_VERIFY(session->isVisible());
    session->disconnectButton()->click();
    // Runs pending deferred deletions, so the closed session page is actually destroyed before the
    // check that it is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTRY_VERIFY(!window.findChild<SessionScreen*>());
    // Ending the session also clears the panel's connecting state.
    QTRY_VERIFY(!panel->connectingId());
  }
};

QTEST_MAIN(PersonalHomeScreenTest)
#include "personal_home_screen_test.moc"
