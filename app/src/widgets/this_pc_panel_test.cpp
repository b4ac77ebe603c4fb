/*
 * Drives ThisPcPanel against a StagedService and a real AppState loaded into a temporary
 * directory, checking what the panel shows and which calls reach the service. Each test builds a
 * Fixture, optionally stores an access password, arranges the service, and only then calls open(),
 * so the panel's first load already sees that arrangement. Results are awaited with await() or
 * polled with QTRY_ macros, and dialogs are found among the window's children with waitForChild.
 */
#include "widgets/this_pc_panel.h"

#include "settings/app_state.h"
#include "staged_service.h"
#include "test_await.h"
#include "widgets/access_password_dialog.h"
#include "widgets/confirm_dialog.h"
#include "widgets/paired_devices_list.h"
#include "widgets/pairing_dialog.h"
#include "widgets/snack_bar.h"
#include "widgets/status_dot.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>

using namespace zelk::app;
using namespace std::chrono_literals;
using zelk::app::testing::StagedService;
using zelk::app::testing::await;

namespace {

// Pairing is simulated to take an hour by default, so no pairing completes inside a test unless a
// shorter time is passed, as the pairing and removal tests do.
MockTimings timings(std::chrono::milliseconds pairing = 1h) {
  MockTimings t;
  t.simulatedPairing = pairing;
  return t;
}

struct Fixture {
  QTemporaryDir dir;
  std::shared_ptr<AppState> state;
  StagedService service;
  QWidget window;
  ThisPcPanel* panel = nullptr;

  // The password is stored before any panel exists, and an empty string leaves the state without
  // one; the window is shown so the panel and its dialogs are realised.
  Fixture(QObject* ctx, const QString& password, MockTimings t = timings()) : service(t) {
    state = await(AppState::load({nullptr, nullptr, std::make_shared<WindowsStartup>("Brevane", dir.path(), "/x")}, ctx));
    if (!password.isEmpty()) await(state->setAccessPassword(password));
    window.resize(500, 800);
    window.show();
  }
  void open() {
    // A 20 ms retry interval instead of kOfflineRetry lets the offline test see several reloads
    // within QTRY's timeout.
    panel = new ThisPcPanel(service, *state, &window, 20ms);
    panel->show();
  }
  template <class D>
  D* dialog() {
    return zelk::app::testing::waitForChild<D>(window);
  }
  QString snack() const { return SnackBar::current(panel); }
};

}  // namespace

class ThisPcPanelTest : public QObject {
  Q_OBJECT
 private slots:
  void with_a_password_it_starts_hosting() {
    Fixture f(this, "long-enough");
    f.service.heldFingerprint.emplace();  // keeps the first load waiting
    f.open();
    // While the fingerprint is held, the panel shows its placeholder ID and a connecting status;
    // finishing the held result lets the load complete.
    QCOMPARE(f.panel->idText(), QString::fromUtf8("…"));
    QCOMPARE(f.panel->statusText(), QString::fromUtf8("Connecting…"));
    f.service.heldFingerprint->addResult("abcd ef01");
    f.service.heldFingerprint->finish();
    QTRY_COMPARE(f.panel->statusText(), QString("Ready for remote access"));
    QVERIFY(f.panel->dot()->on() && !f.panel->dot()->warn());
    QCOMPARE(f.panel->fingerprintText(), QString("Fingerprint abcd ef01"));
    QCOMPARE(f.service.passwords, QStringList{"long-enough"});
    // The ID is shown grouped and copied without spaces.
    QVERIFY(f.panel->idText().count(' ') == 2);
    f.panel->copyButton()->click();
    // Copying drops the grouping spaces, so a shown "123 456 789" reaches the clipboard as
    // "123456789".
    QCOMPARE(QGuiApplication::clipboard()->text(), QString(f.panel->idText()).remove(' '));
    QCOMPARE(f.snack(), QString("ID copied"));
  }

  void offline_reloads_until_an_id_arrives() {
    Fixture f(this, "long-enough");
    f.service.id = "offline";
    f.open();
    // Three or more myId calls show the panel reloading on its retry interval while the ID is
    // "offline", which is shown and copied without grouping.
    QTRY_VERIFY(f.service.myIdCalls >= 3);
    QCOMPARE(f.panel->statusText(), QString::fromUtf8("Connecting…"));
    QCOMPARE(f.panel->idText(), QString("offline"));
    f.panel->copyButton()->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("offline"));
    f.service.id = "123456789";
    QTRY_COMPARE(f.panel->idText(), QString("123 456 789"));
    QCOMPARE(f.panel->statusText(), QString("Ready for remote access"));
    // 100 ms is five retry intervals, so an unchanged call count shows the reloads stopped once a
    // real ID arrived.
    const int calls = f.service.myIdCalls;
    QTest::qWait(100);
    QCOMPARE(f.service.myIdCalls, calls);
  }

  void a_refused_password_leaves_hosting_off_and_is_retried() {
    Fixture f(this, "long-enough");
    // The service refuses the password hand-off, so hosting must stay off and the status stay at
    // connecting.
    f.service.refusePassword = ZelkError{"offline", "agent not answering"};
    f.open();
    QTRY_COMPARE(f.service.passwords.size(), 1);
    QTest::qWait(10);
    QVERIFY(!f.panel->hosting());
    QCOMPARE(f.panel->statusText(), QString::fromUtf8("Connecting…"));
    f.service.refusePassword.reset();
    f.state->setDeviceName("Desk");  // any settings change tries again
    QTRY_VERIFY(f.panel->hosting());
    QTRY_COMPARE(f.panel->statusText(), QString("Ready for remote access"));
  }

  void without_a_password_the_line_offers_one() {
    Fixture f(this, {});
    f.open();
    QTRY_VERIFY(f.panel->idText() != QString::fromUtf8("…"));
    // Without a password, the dot is on with a warning and the set-password button is offered; no
    // password reaches the service until the dialog is submitted with matching fields.
    QCOMPARE(f.panel->statusText(), QString("Set an access password to allow remote access"));
    QVERIFY(f.panel->dot()->on() && f.panel->dot()->warn());
    QVERIFY(!f.panel->setPasswordButton()->isHidden());
    QVERIFY(f.service.passwords.isEmpty());
    f.panel->setPasswordButton()->click();
    auto* d = f.dialog<AccessPasswordDialog>();
    QVERIFY(d);
    d->passwordField()->setText("new-password");
    d->confirmField()->setText("new-password");
    d->submit();
    QTRY_COMPARE(f.panel->statusText(), QString("Ready for remote access"));
    QCOMPARE(f.service.passwords, QStringList{"new-password"});
    QVERIFY(f.panel->setPasswordButton()->isHidden());
  }

  void pairing_asks_for_a_password_first() {
    Fixture f(this, {});
    f.open();
    f.panel->pairButton()->click();
    auto* d = f.dialog<AccessPasswordDialog>();
    QVERIFY(d);
    // Rejecting the password dialog ends the pair request, so no PairingDialog appears.
    d->reject();
    QTest::qWait(20);
    QVERIFY(!f.window.findChild<PairingDialog*>());
  }

  void a_device_pairing_ends_in_a_snack_and_a_new_list() {
    Fixture f(this, "long-enough", timings(50ms));
    f.open();
    QTRY_VERIFY(f.panel->devicesList()->entryTexts().size() == 1);
    QCOMPARE(f.panel->devicesList()->entryTexts().first(),
             QString("No devices yet. Pair your phone to control this PC from anywhere."));
    f.panel->pairButton()->click();
    QVERIFY(f.dialog<PairingDialog>());
    QTRY_VERIFY(f.snack().endsWith(" is now paired"));
    // The paired name is whatever precedes " is now paired" in the snack; the list must then hold
    // it, with exactly one entry marked never used.
    const QString name = f.snack().chopped(QString(" is now paired").size());
    QTRY_VERIFY(f.panel->devicesList()->entryTexts().contains(name));
    QVERIFY(f.panel->devicesList()->entryTexts().filter("Never used").size() == 1);
  }

  void notices_hosted_session_and_disconnect() {
    Fixture f(this, "long-enough");
    f.open();
    // An alert notice becomes a snack that stays for 8000 ms.
    f.service.mock.securityNotices().add(SecurityNotice{SecurityNoticeKind::alert, "Wrong password from 1.2.3.4"});
    QTRY_COMPARE(f.snack(), QString("Wrong password from 1.2.3.4"));
    auto* bar = f.window.findChild<SnackBar*>();
    QCOMPARE(bar->duration(), std::chrono::milliseconds(8000));

    f.service.mock.hostSession().add(HostSessionState{true, "Phone"});
    QTRY_COMPARE(f.panel->statusText(), QString("Connected: Phone"));
    QVERIFY(!f.panel->disconnectButton()->isHidden());
    // With endAnswer false, the service reports that no session was ended and the panel says so;
    // once reset, the next click ends the session and the status returns to ready.
    f.service.endAnswer = false;
    f.panel->disconnectButton()->click();
    QTRY_COMPARE(f.snack(), QString("No device is connected."));
    f.service.endAnswer.reset();
    f.panel->disconnectButton()->click();
    QTRY_COMPARE(f.panel->statusText(), QString("Ready for remote access"));
  }

  void removing_a_device_confirms_and_reports_failures() {
    // A 1 ms pairing lets the device exist before the panel opens, so it appears in the first
    // list.
    Fixture f(this, "long-enough", timings(1ms));
    // One paired device in the demonstration service.
    await(f.service.startPairing());
    QTRY_COMPARE(await(f.service.pairedDevices()).size(), 1);
    const PairedDeviceInfo device = await(f.service.pairedDevices()).first();
    f.open();
    QTRY_VERIFY(f.panel->devicesList()->entryTexts().contains(device.name));
    // The failure text must reach the snack while the device stays listed.
    f.service.refuseUnpair = ZelkError{"error", "trust store is read-only"};
    auto* remove = f.panel->devicesList()->findChild<QPushButton*>();
    QCOMPARE(remove->text(), QString("Remove"));
    remove->click();
    auto* q = f.dialog<ConfirmDialog>();
    QVERIFY(q);
    q->accept();
    QTRY_COMPARE(f.snack(), "Couldn't remove " + device.name + ": trust store is read-only");
    QVERIFY(f.panel->devicesList()->entryTexts().contains(device.name));

    f.service.refuseUnpair.reset();
    // Flushes deferred deletions so no widget the first round scheduled for deletion can be picked
    // up by the findChild calls below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    f.panel->devicesList()->findChild<QPushButton*>()->click();
    f.dialog<ConfirmDialog>()->accept();
    QTRY_VERIFY(!f.panel->devicesList()->entryTexts().contains(device.name));
  }

  void device_entries_show_use() {
    PairedDevicesList list([](const PairedDeviceInfo&) { return QtFuture::makeReadyFuture(); });
    const QDateTime now = QDateTime::currentDateTime();
    // The second device was last used three days and one minute ago, which must read "3 days ago";
    // a missing last use reads "Never used", and the fingerprint is an entry text of its own.
    list.setDevices({{"a", "fp-a", "Phone", now.addDays(-10), std::nullopt},
                     {"b", "fp-b", "Tablet", now.addDays(-10), now.addSecs(-3 * 86400 - 60)}});
    const QStringList t = list.entryTexts();
    QVERIFY(t.contains("Paired " + formatDateOf(now.addDays(-10)) + QString::fromUtf8(" · Never used")));
    QVERIFY(t.contains("Paired " + formatDateOf(now.addDays(-10)) + QString::fromUtf8(" · Last used 3 days ago")));
    QVERIFY(t.contains("fp-b"));
  }

 private:
  static QString formatDateOf(const QDateTime& t);
};

#include "util/format.h"
// Uses the same formatDate as the list, so the expected "Paired" text follows whatever format it
// produces.
QString ThisPcPanelTest::formatDateOf(const QDateTime& t) { return formatDate(t); }

QTEST_MAIN(ThisPcPanelTest)
#include "this_pc_panel_test.moc"
