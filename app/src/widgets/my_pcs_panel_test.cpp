/*
 * Drives MyPcsPanel through a Fixture that loads AppState in a temporary directory and can pair
 * one PC, ID 123456789 named Office, with StagedService before the panel exists. The panel gets
 * two callbacks that open a session page and an add-PC page. Each callback stores a started
 * QPromise in the fixture, and the panel learns that a page has closed only when a test adds a
 * result and calls finish on that promise. Tests click tiles, fill the connect dialog, and then
 * check the panel's connecting state, the snack bar text, and the password the secrets store holds
 * for that ID.
 */
#include "widgets/my_pcs_panel.h"

#include "settings/app_state.h"
#include "fake_secrets.h"
#include "staged_service.h"
#include "test_await.h"
#include "widgets/confirm_dialog.h"
#include "widgets/connect_password_dialog.h"
#include "widgets/snack_bar.h"

#include <QPromise>
#include <QTemporaryDir>
#include <QMenu>
#include <QTest>

using namespace zelk::app;
using namespace std::chrono_literals;
using zelk::app::testing::StagedService;
using zelk::app::testing::await;

namespace {

// Shortens both the pairing and the connect delay to 20 ms, so the QTRY waits settle quickly.
MockTimings quick() {
  MockTimings t;
  t.pair = t.connect = 20ms;
  return t;
}

struct Fixture {
  QTemporaryDir dir;
  std::shared_ptr<AppState> state;
  StagedService service{quick()};
  QWidget window;
  MyPcsPanel* panel = nullptr;
  QList<SessionPtr> sessions;
  std::optional<QPromise<void>> sessionPage;  // open while set and unfinished
  // The add page answers with a bool: the first test shows that true makes the panel reload its
  // list and false leaves it as it was.
  std::optional<QPromise<bool>> addPage;

  // With paired false the list starts empty. The secrets backend is handed unchanged to
  // AppState::load.
  explicit Fixture(QObject* ctx, bool paired = true, std::shared_ptr<SecretBackend> secrets = nullptr) {
    state = await(AppState::load({nullptr, secrets, std::make_shared<WindowsStartup>("Brevane", dir.path(), "/x")}, ctx));
    if (paired) QVERIFY2(await(service.pairWithPc("6091 7250", "123456789", "Office")).has_value(), "pairing");
    window.resize(500, 700);
    window.show();
    // Every call of a callback replaces sessionPage or addPage through emplace, so the fixture
    // keeps only the latest page's promise. The sessions list keeps every session the panel has
    // handed over.
    panel = new MyPcsPanel(
        service, *state,
        [this](SessionPtr s) {
          sessions << s;
          sessionPage.emplace();
          sessionPage->start();
          return sessionPage->future();
        },
        [this] {
          addPage.emplace();
          addPage->start();
          return addPage->future();
        },
        &window);
    panel->show();
  }
  template <class D>
  D* dialog() {
    return zelk::app::testing::waitForChild<D>(window);
  }
  // Reads the text the panel's current snack bar shows; the tests treat an empty string as no bar.
  QString snack() const { return SnackBar::current(panel); }
  // The password the secrets store holds for the test PC, or nullopt when it holds none.
  std::optional<QString> saved() { return await(state->secrets().pcPassword("123456789")); }
};

}  // namespace

class MyPcsPanelTest : public QObject {
  Q_OBJECT
 private slots:
  // With no PC paired, the empty text and its add button show and the header button is hidden.
  void empty_list_offers_add_pc_and_a_true_answer_reloads() {
    Fixture f(this, false);
    QTRY_VERIFY(!f.panel->loading());
    QVERIFY(!f.panel->emptyText()->isHidden());
    QVERIFY(!f.panel->emptyAddButton()->isHidden());
    QVERIFY(f.panel->headerAddButton()->isHidden());
    f.panel->emptyAddButton()->click();
    QVERIFY(f.addPage);
    // Back navigation: no reload.
    QVERIFY(await(f.service.pairWithPc("6091 7250", "123456789", "Office")).has_value());
    f.addPage->addResult(false);
    f.addPage->finish();
    // Gives a reload time to happen before checking that none did.
    QTest::qWait(20);
    QVERIFY(!f.panel->tile("123456789"));
    // The second click emplaces a fresh addPage promise in place of the finished one.
    f.panel->emptyAddButton()->click();
    f.addPage->addResult(true);
    f.addPage->finish();
    QTRY_VERIFY(f.panel->tile("123456789"));
    QCOMPARE(f.panel->tile("123456789")->titleLabel()->text(), QString("Office"));
    // The subtitle shows the ID in groups of three: "123456789" becomes "ID 123 456 789".
    QCOMPARE(f.panel->tile("123456789")->findChildren<QLabel*>("entrySubtitle").first()->text(), QString("ID 123 456 789"));
    QVERIFY(!f.panel->headerAddButton()->isHidden());
    QVERIFY(f.panel->emptyText()->isHidden());
  }

  void connect_remembers_only_after_success_and_blocks_taps_meanwhile() {
    Fixture f(this);
    QTRY_VERIFY(f.panel->tile("123456789"));
    // Cancel changes nothing.
    f.panel->tile("123456789")->click();
    f.dialog<ConnectPasswordDialog>()->reject();
    QTest::qWait(20);
    QVERIFY(!f.panel->connectingId());
    QVERIFY(f.snack().isEmpty());

    f.panel->tile("123456789")->click();
    auto* d = f.dialog<ConnectPasswordDialog>();
    d->passwordField()->setText("pc password");
    d->rememberBox()->setChecked(true);
    d->submit();
    // While the connect is in flight the panel reports the PC as connecting, disables its tile and
    // drops its forget button.
    QTRY_COMPARE(f.panel->connectingId(), std::optional<QString>("123456789"));
    QVERIFY(!f.panel->tile("123456789")->isEnabled());
    QVERIFY(!f.panel->forgetButton("123456789"));
    QTRY_COMPARE(f.sessions.size(), 1);
    // The password is stored by the time the session page opens, which is after the connect has
    // succeeded.
    QCOMPARE(f.saved(), std::optional<QString>("pc password"));
    // Still connecting while the session page is open.
    QVERIFY(f.panel->connectingId());
    // Only finishing the session page's promise lets the panel leave the connecting state.
    f.sessions.first()->disconnect();
    f.sessionPage->finish();
    QTRY_VERIFY(!f.panel->connectingId());
    QVERIFY(f.panel->tile("123456789")->isEnabled());
    QVERIFY(f.panel->forgetButton("123456789"));

    // Prefilled next time; clearing the box forgets it after connecting.
    f.panel->tile("123456789")->click();
    d = f.dialog<ConnectPasswordDialog>();
    // The dialog is prefilled with the password saved by the previous connect.
    QCOMPARE(d->passwordField()->text(), QString("pc password"));
    d->rememberBox()->setChecked(false);
    d->submit();
    QTRY_COMPARE(f.sessions.size(), 2);
    // Unchecking the remember box deletes the saved password once the connect succeeds.
    QCOMPARE(f.saved(), std::nullopt);
    f.sessionPage->finish();
  }

  void failures_and_the_saved_password() {
    Fixture f(this);
    QTRY_VERIFY(f.panel->tile("123456789"));
    // A saved "old" password shows which kinds of failure remove it.
    await(f.state->secrets().savePcPassword("123456789", "old"));
    // Every connect fails with this error until refuseConnect is reset. The "offline" code gives a
    // message naming the app, shown for 8000 ms.
    f.service.refuseConnect = ZelkError{"offline", "peer offline"};
    f.panel->tile("123456789")->click();
    // Submits the prefilled "old" password without typing anything.
    f.dialog<ConnectPasswordDialog>()->submit();
    QTRY_COMPARE(f.snack(), QString("That PC is offline. Make sure Brevane is running on it."));
    QCOMPARE(f.window.findChild<SnackBar*>()->duration(), std::chrono::milliseconds(8000));
    QTRY_VERIFY(!f.panel->connectingId());
    // An offline failure keeps the saved password, while auth_failed below removes it.
    QCOMPARE(f.saved(), std::optional<QString>("old"));

    f.service.refuseConnect = ZelkError{"auth_failed", "bad password"};
    f.panel->tile("123456789")->click();
    f.dialog<ConnectPasswordDialog>()->submit();
    QTRY_COMPARE(f.snack(), QString("Wrong access password."));
    QCOMPARE(f.saved(), std::nullopt);
    QTRY_VERIFY(!f.panel->connectingId());
    // A failed connect never opens a session page.
    QVERIFY(f.sessions.isEmpty());
  }

  // Every place that saves or deletes a PC's password says when the keyring did not take it.
  void keyring_failures_are_shown() {
    // With refuseWrites and refuseDeletes set, every keyring save and delete fails with "refused",
    // which is the text after the colon in both expected messages.
    auto keyring = std::make_shared<zelk::app::testing::FakeSecrets>();
    Fixture f(this, true, keyring);
    QTRY_VERIFY(f.panel->tile("123456789"));
    // Saving still works at this point, so each later path has a stored password to delete.
    QVERIFY(await(f.state->secrets().savePcPassword("123456789", "old")));
    keyring->refuseWrites = keyring->refuseDeletes = true;
    const QString notSaved = "Couldn't save the password in the keyring, so it is kept only until Brevane closes: refused";
    const QString notDeleted = "Couldn't delete the saved password from the keyring: refused";

    // Remembered after connecting.
    f.panel->tile("123456789")->click();
    auto* d = f.dialog<ConnectPasswordDialog>();
    d->passwordField()->setText("new");
    d->rememberBox()->setChecked(true);
    d->submit();
    QTRY_COMPARE(f.sessions.size(), 1);
    QTRY_COMPARE(f.snack(), notSaved);
    f.sessions.first()->disconnect();
    f.sessionPage->finish();
    QTRY_VERIFY(!f.panel->connectingId());

    // Forgotten after a wrong password.
    f.service.refuseConnect = ZelkError{"auth_failed", "bad password"};
    f.panel->tile("123456789")->click();
    f.dialog<ConnectPasswordDialog>()->submit();
    // The wrong-password text and the delete failure are joined by a space into one snack.
    QTRY_COMPARE(f.snack(), "Wrong access password. " + notDeleted);
    QTRY_VERIFY(!f.panel->connectingId());

    // Forgotten from the password dialog (the refused delete left it saved).
    f.service.refuseConnect.reset();
    f.panel->tile("123456789")->click();
    d = f.dialog<ConnectPasswordDialog>();
    QVERIFY(!d->forgetButton()->isHidden());
    // Removes the current bar so the next check cannot be satisfied by an earlier snack with the
    // same text.
    f.window.findChild<SnackBar*>()->deleteLater();
    QTRY_VERIFY(f.snack().isEmpty());
    d->forgetButton()->click();
    QTRY_COMPARE(f.snack(), notDeleted);
    d->reject();

    // Forgotten with the PC.
    f.panel->forgetAction("123456789")->trigger();
    f.dialog<ConfirmDialog>()->accept();
    QTRY_VERIFY(!f.panel->tile("123456789"));
    QTRY_COMPARE(f.snack(), notDeleted);
  }

  void forget_confirms_then_removes_pc_and_password() {
    Fixture f(this);
    QTRY_VERIFY(f.panel->forgetButton("123456789"));
    await(f.state->secrets().savePcPassword("123456789", "old"));
    // "Forget" is the one item of the entry's pop-up menu.
    QStringList items;
    // Collects the texts of every action in the forget button's menu.
    for (const QAction* a : f.panel->forgetButton("123456789")->menu()->actions()) items << a->text();
    QCOMPARE(items, QStringList{"Forget"});
    f.panel->forgetAction("123456789")->trigger();
    auto* q = f.dialog<ConfirmDialog>();
    QVERIFY(q->findChild<QLabel*>("content")->text().contains(
        "Forget Office? You will need to pair again to control it from this device."));
    // Rejecting leaves the PC in place; the wait gives any removal time to happen first.
    q->reject();
    QTest::qWait(20);
    QVERIFY(f.panel->tile("123456789"));
    f.panel->forgetAction("123456789")->trigger();
    f.dialog<ConfirmDialog>()->accept();
    QTRY_VERIFY(!f.panel->tile("123456789"));
    // Accepting also deletes the PC's saved password.
    QCOMPARE(f.saved(), std::nullopt);
  }

  // The real keychain with no session bus at all: passwords live in memory,
  // saving says so in plain words, and removing one is silent everywhere.
  void without_a_keyring_removing_a_password_is_silent() {
    // Points the bus address at a path inside an empty temporary directory, so nothing listens
    // there. This has to happen before the Fixture first uses the bus.
    QTemporaryDir nowhere;
    // The process's session bus is made on first use, from this variable.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(nowhere.filePath("bus")));
    Fixture f(this, true, std::make_shared<KeychainBackend>("BrevaneTest"));
    QTRY_VERIFY(f.panel->tile("123456789"));
    // Deletes any snack bar and waits until none is current, so a later check for an empty snack
    // means no new one appeared.
    auto clearSnack = [&] {
      if (auto* bar = f.window.findChild<SnackBar*>()) bar->deleteLater();
      QTRY_VERIFY(f.snack().isEmpty());
    };

    // Remembered after connecting: in memory only, and the snack says why.
    f.panel->tile("123456789")->click();
    auto* d = f.dialog<ConnectPasswordDialog>();
    d->passwordField()->setText("pw");
    d->rememberBox()->setChecked(true);
    d->submit();
    QTRY_COMPARE(f.sessions.size(), 1);
    QTRY_COMPARE(f.snack(), QString("Couldn't save the password in the keyring, so it is kept only until Brevane closes: "
                                    "no keyring is running"));
    // The password is still readable because it is held in memory.
    QCOMPARE(f.saved(), std::optional<QString>("pw"));
    f.sessions.first()->disconnect();
    f.sessionPage->finish();
    QTRY_VERIFY(!f.panel->connectingId());

    // A wrong password removes it and says only that.
    clearSnack();
    f.service.refuseConnect = ZelkError{"auth_failed", "bad password"};
    f.panel->tile("123456789")->click();
    d = f.dialog<ConnectPasswordDialog>();
    QCOMPARE(d->passwordField()->text(), QString("pw"));
    d->submit();
    QTRY_VERIFY(!f.panel->connectingId());
    // Only the wrong-password text appears; unlike the refusing backend, a missing keyring adds no
    // deletion message.
    QCOMPARE(f.snack(), QString("Wrong access password."));
    QCOMPARE(f.saved(), std::nullopt);

    // "Forget saved password" in the connect dialog.
    f.service.refuseConnect.reset();
    // The save reports failure because there is no keyring, yet the password is held in memory, so
    // the dialog offers to forget it.
    QVERIFY(!await(f.state->secrets().savePcPassword("123456789", "pw")));
    clearSnack();
    f.panel->tile("123456789")->click();
    d = f.dialog<ConnectPasswordDialog>();
    QVERIFY(!d->forgetButton()->isHidden());
    d->forgetButton()->click();
    // The forget button hides once the password is gone, and no snack appears.
    QTRY_VERIFY(d->forgetButton()->isHidden());
    QCOMPARE(f.snack(), QString());
    QCOMPARE(f.saved(), std::nullopt);
    d->reject();

    // Forgetting the PC.
    QVERIFY(!await(f.state->secrets().savePcPassword("123456789", "pw")));
    f.panel->forgetAction("123456789")->trigger();
    f.dialog<ConfirmDialog>()->accept();
    QTRY_VERIFY(!f.panel->tile("123456789"));
    QCOMPARE(f.snack(), QString());
    QCOMPARE(f.saved(), std::nullopt);
  }
};

QTEST_MAIN(MyPcsPanelTest)
#include "my_pcs_panel_test.moc"
