/*
 * Tests the Settings page against a temporary directory, using a staged elevator in place of the
 * elevation prompt, an AgentInstaller pointed at that directory, and a StagedService that records
 * passwords and can hold back the fingerprint. It covers the texts and the late fingerprint,
 * saving the name and address, the keyring note, and setting and changing the password. It also
 * covers every path of the service switch and the start-at-login switch. Each Fixture owns its
 * window, so every test builds a fresh page.
 */
#include "screens/personal_settings_screen.h"

#include "build_config.h"
#include "fake_secrets.h"
#include "platform/agent_installer.h"
#include "platform/elevator.h"
#include "settings/app_state.h"
#include "staged_service.h"
#include "test_await.h"
#include "widgets/access_password_dialog.h"
#include "widgets/confirm_dialog.h"
#include "widgets/snack_bar.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

using namespace zelk::app;
using zelk::app::testing::await;

namespace {

// Stands in for the elevation prompt: answers with the staged outcome and
// writes the staged report.
class StagedElevator : public Elevator {
 public:
  // Returned by every run. Left default-constructed and paired with an "ok" report, it leads to a
  // successful install, as the last service test shows.
  ElevatedRun outcome;
  std::optional<QByteArray> report;
  int runs = 0;
  QFuture<ElevatedRun> run(const QString&, const QStringList& a) override {
    ++runs;
    // If the arguments carry "--report" followed by a path, the staged bytes are written to that
    // path.
    const auto rep = a.indexOf("--report");
    if (report && rep >= 0) {
      QFile f(a[rep + 1]);
      f.open(QIODevice::WriteOnly);
      f.write(*report);
    }
    // A ready future, so the installer's continuation runs without a real process.
    return QtFuture::makeReadyFuture(outcome);
  }
};

struct Fixture {
  QTemporaryDir dir;
  std::shared_ptr<AppState> state;
  // Shared so the test can keep setting outcome and report after handing it to the installer.
  std::shared_ptr<StagedElevator> elevator = std::make_shared<StagedElevator>();
  std::unique_ptr<AgentInstaller> installer;
  zelk::app::testing::StagedService service;
  int restarts = 0;
  // The value restart_ returns; restarts counts the calls.
  bool restartWorks = true;
  QWidget window;
  PersonalSettingsScreen* page = nullptr;

  explicit Fixture(QObject* ctx, bool serviceInstalled = false, bool holdFingerprint = false,
                   std::shared_ptr<SecretBackend> secrets = nullptr) {
    // Emplacing the promise keeps the fingerprint unanswered until the test finishes it.
    if (holdFingerprint) service.heldFingerprint.emplace();
    QDir().mkpath(dir.filePath("app"));
    QDir().mkpath(dir.filePath("tmp"));
    // Creates an empty zelk-agent file in the app directory given to the installer.
    QFile(dir.filePath("app/zelk-agent")).open(QIODevice::WriteOnly);
    installer = std::make_unique<AgentInstaller>(elevator, dir.filePath("app"), dir.filePath("system"), dir.filePath("tmp"));
    state = await(AppState::load(
        {std::make_shared<QSettings>(dir.filePath("prefs.ini"), QSettings::IniFormat), std::move(secrets),
         std::make_shared<WindowsStartup>("Brevane", dir.filePath("autostart"), "/usr/bin/zelkapp")},
        ctx));
    window.resize(600, 900);
    // realEngine is false, so aboutText() carries the mock-engine suffix.
    page = new PersonalSettingsScreen(service, false, *state, *installer, serviceInstalled, [this] {
      ++restarts;
      return restartWorks;
    }, &window);
    page->resize(600, 900);
    window.show();
  }
  template <class D>
  D* dialog() {
    return zelk::app::testing::waitForChild<D>(window);
  }
  QString snack() const { return SnackBar::current(page); }
};

}  // namespace

class PersonalSettingsScreenTest : public QObject {
  Q_OBJECT
 private slots:
  void texts_fingerprint_and_about() {
    Fixture f(this, false, true);
    // Until the fingerprint arrives the entry reads "…".
    QTest::qWait(20);
    QCOMPARE(f.page->fingerprintLabel()->text(), QString::fromUtf8("…"));
    f.service.heldFingerprint->addResult("abcd ef01 2345 6789");
    f.service.heldFingerprint->finish();
    QTRY_COMPARE(f.page->fingerprintLabel()->text(), QString("abcd ef01 2345 6789"));
    QVERIFY(f.page->aboutText().contains("1.2.0 (mock engine)"));
    // The About text is built from the same fingerprint text as the label.
    QVERIFY(f.page->aboutText().contains("This device's fingerprint: " + f.page->fingerprintLabel()->text()));
    QVERIFY(f.page->passwordEntry()->text().endsWith("Set access password"));
    QCOMPARE(f.page->passwordSubtitle()->text(), QString("Remote access stays off until you set one."));
    QCOMPARE(f.page->nameField()->text(), AppState::defaultDeviceName());
    QCOMPARE(f.page->serviceSubtitle()->text(),
             QString("Reachable at the lock screen and after a restart, and restarted if it stops."));
  }

  void saving_name_and_address() {
    Fixture f(this);
    f.page->nameField()->setText("  Desk  ");
    f.page->saveNameButton()->click();
    // The saved name is trimmed.
    QCOMPARE(f.page->nameField()->text(), QString("Desk"));
    QCOMPARE(f.snack(), QString("Name saved. Restart Brevane to use it for new pairings."));
    f.page->nameField()->clear();
    QTest::keyClick(f.page->nameField(), Qt::Key_Return);
    // Saving an empty name with Return restores the default device name.
    QCOMPARE(f.page->nameField()->text(), AppState::defaultDeviceName());

    f.page->addrField()->setText("rv.example:21116");
    f.page->saveAddrButton()->click();
    QCOMPARE(f.snack(), QString("Server set to rv.example:21116. Restart Brevane to reconnect."));
    f.page->addrField()->clear();
    f.page->saveAddrButton()->click();
    // An empty address is saved as the built-in rendezvous address.
    QCOMPARE(f.page->addrField()->text(), QString(zelk::app::build::kRendezvousAddr));
  }

  // Without a keyring the password still works for this run, and the page says
  // it will not outlive it.
  void without_a_keyring_the_page_says_passwords_last_until_closing() {
    // A fixture built without a secrets backend argument shows no keyring note.
    Fixture kept(this);
    QVERIFY(kept.page->keyringNote()->isHidden());

    Fixture f(this, false, false, zelk::app::testing::FakeSecrets::none());
    QVERIFY(f.page->keyringNote()->isVisible());
    QCOMPARE(f.page->keyringNote()->text(), QString("No keyring is available, so passwords are kept only until Brevane closes."));
    f.page->passwordEntry()->click();
    auto* d = f.dialog<AccessPasswordDialog>();
    QVERIFY(d);
    d->passwordField()->setText("first-pass");
    d->confirmField()->setText("first-pass");
    d->submit();
    QTRY_COMPARE(f.snack(), QString("Access password set. Remote access is on until Brevane closes: no keyring is available."));
    QCOMPARE(f.state->accessPassword(), QString("first-pass"));
    // The note stays visible after the password is set, because the secrets are still kept only in
    // memory.
    QVERIFY(f.page->keyringNote()->isVisible());
  }

  void setting_then_changing_the_password() {
    Fixture f(this);
    f.page->passwordEntry()->click();
    auto* d = f.dialog<AccessPasswordDialog>();
    QVERIFY(d);
    QCOMPARE(d->windowTitle(), QString("Set an access password"));
    d->passwordField()->setText("first-pass");
    d->confirmField()->setText("first-pass");
    d->submit();
    QTRY_COMPARE(f.snack(), QString("Access password set. Remote access is on."));
    QCOMPARE(f.state->accessPassword(), QString("first-pass"));
    QVERIFY(f.service.passwords.isEmpty());  // the This PC panel hands the first one over
    QVERIFY(f.page->passwordEntry()->text().endsWith("Change access password"));

    f.page->passwordEntry()->click();
    d = f.dialog<AccessPasswordDialog>();
    QCOMPARE(d->windowTitle(), QString("Change access password"));
    d->passwordField()->setText("second-pass");
    d->confirmField()->setText("second-pass");
    d->submit();
    QTRY_COMPARE(f.snack(), QString("Access password changed. The old password no longer works."));
    // Only the changed password reached the host; the first one was never sent.
    QCOMPARE(f.service.passwords, QStringList{"second-pass"});

    // A host that refuses the new one: stored anyway, and the user is told.
    f.service.refusePassword = ZelkError{"offline", "agent not answering"};
    f.page->passwordEntry()->click();
    d = f.dialog<AccessPasswordDialog>();
    d->passwordField()->setText("third-pass");
    d->confirmField()->setText("third-pass");
    d->submit();
    QTRY_COMPARE(f.snack(), QString("Couldn't change the running host's password: agent not answering"));
    // The refused password is still the stored one.
    QCOMPARE(f.state->accessPassword(), QString("third-pass"));

    // Cancel stores nothing.
    f.page->passwordEntry()->click();
    f.dialog<AccessPasswordDialog>()->reject();
    // Gives any continuation time to run before checking that nothing changed.
    QTest::qWait(20);
    QCOMPARE(f.state->accessPassword(), QString("third-pass"));
  }

  void service_switch_needs_a_password_first() {
    Fixture f(this);
    f.page->serviceSwitch()->click();
    QCOMPARE(f.snack(), QString("Set an access password first."));
    // No confirmation dialog was opened, because the check comes first.
    QVERIFY(!f.window.findChild<ConfirmDialog*>());
    QVERIFY(!f.page->serviceSwitch()->isChecked());
    QCOMPARE(f.elevator->runs, 0);
  }

  void service_switch_cancel_failure_and_success() {
    Fixture f(this);
    // Turning the service on needs a stored access password.
    await(f.state->setAccessPassword("long-enough"));

    // Cancel in the question: nothing happens, never busy.
    f.page->serviceSwitch()->click();
    auto* q = f.dialog<ConfirmDialog>();
    QVERIFY(q);
    QCOMPARE(q->windowTitle(), QString("Run as a system service?"));
    q->reject();
    QTest::qWait(20);
    QVERIFY(!f.page->busy());
    QVERIFY(!f.page->serviceSwitch()->isChecked());
    QCOMPARE(f.elevator->runs, 0);

    // A dismissed elevation prompt: the installer's message, the switch enabled in its old place.
    f.elevator->outcome.exitCode = 126;
    f.page->serviceSwitch()->click();
    f.dialog<ConfirmDialog>()->accept();
    QTRY_COMPARE(f.snack(), QString("Cancelled at the authentication prompt."));
    QVERIFY(!f.page->busy());
    QVERIFY(f.page->serviceSwitch()->isEnabled());
    // Unchecked again, because serviceOn_ never changed.
    QVERIFY(!f.page->serviceSwitch()->isChecked());
    QCOMPARE(f.restarts, 0);

    // Success restarts the program.
    f.elevator->outcome = {};
    // The default outcome plus an "ok" report counts as success, so restart_ is called.
    f.elevator->report = "ok";
    f.page->serviceSwitch()->click();
    f.dialog<ConfirmDialog>()->accept();
    QTRY_COMPARE(f.restarts, 1);
  }

  void turning_the_service_off_asks_its_own_question() {
    // serviceInstalled is true, so the switch starts out checked and a click asks to turn the
    // service off.
    Fixture f(this, true);
    QVERIFY(f.page->serviceSwitch()->isChecked());
    f.elevator->report = "ok";
    // The restart fails, so the page must clear busy and report it.
    f.restartWorks = false;
    f.page->serviceSwitch()->click();
    auto* q = f.dialog<ConfirmDialog>();
    QCOMPARE(q->windowTitle(), QString("Stop the service?"));
    q->accept();
    QTRY_COMPARE(f.restarts, 1);
    // The copy could not be started: the switch is free again.
    QVERIFY(!f.page->busy());
    QVERIFY(f.page->serviceSwitch()->isEnabled());
    QCOMPARE(f.snack(), QString("Couldn't restart Brevane. Start it again to use the change."));
  }

  void start_with_windows_follows_the_entry() {
    Fixture f(this);
    // Named after what does it on this desktop.
    QCOMPARE(f.page->startSwitch()->accessibleName(), QString("Start when I log in"));
    QCOMPARE(f.page->serviceSwitch()->accessibleName(), QString("Run as a system service"));
    QStringList texts;
    for (const QLabel* l : f.page->findChildren<QLabel*>()) texts << l->text();
    QVERIFY(texts.contains("Start when I log in"));
    QVERIFY(texts.contains("Run as a system service"));
    // No label mentions Windows, even though the state's flag is named after it.
    QVERIFY(texts.filter("Windows").isEmpty());
    f.page->startSwitch()->click();
    QTRY_VERIFY(f.state->startWithWindows());
    QVERIFY(f.page->startSwitch()->isChecked());
    // Turning the switch on writes a desktop entry into the fixture's autostart directory.
    QVERIFY(QFile::exists(f.dir.filePath("autostart/Brevane.desktop")));
    f.page->startSwitch()->click();
    QTRY_VERIFY(!f.state->startWithWindows());
    QVERIFY(!f.page->startSwitch()->isChecked());
  }
};

QTEST_MAIN(PersonalSettingsScreenTest)
#include "personal_settings_screen_test.moc"
