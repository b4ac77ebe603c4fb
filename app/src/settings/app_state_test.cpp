/*
 * Tests AppState and its stores over a temporary directory. The directory holds an INI preferences
 * file, a FakeSecrets backend whose refuse flags fail reads, writes or deletes, and a
 * WindowsStartup aimed at an autostart folder in the same directory. Fixture::load() builds a new
 * AppState over the same files each time, so a second load shows what persisted. One test runs a
 * private dbus-daemon to try the real keychain with no Secret Service. DebugLines captures log
 * lines so tests can count messages.
 */
#include "settings/app_state.h"

#include "build_config.h"
#include "fake_secrets.h"
#include "test_await.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace zelk::app;
using zelk::app::testing::await;
using zelk::app::testing::DebugLines;
using zelk::app::testing::FakeSecrets;

namespace {

struct Fixture {
  QTemporaryDir dir;
  std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();
  // Each call opens a new QSettings over the same file. Tests scope it in braces so it is
  // destroyed, and its writes flushed, before the next load reads the file.
  std::shared_ptr<QSettings> prefs() { return std::make_shared<QSettings>(dir.filePath("prefs.ini"), QSettings::IniFormat); }
  std::shared_ptr<AppState> load(QObject* ctx) {
    return await(AppState::load({prefs(), secrets,
                                 std::make_shared<WindowsStartup>("Brevane", dir.filePath("autostart"), "/usr/bin/zelkapp")},
                                ctx));
  }
};

}  // namespace

class AppStateTest : public QObject {
  Q_OBJECT
 private slots:
  void defaults_and_every_key_round_trip() {
    Fixture f;
    auto s = f.load(this);
    QCOMPARE(s->rendezvousAddr(), QString(zelk::app::build::kRendezvousAddr));
    QCOMPARE(s->apiBaseUrl(), QString(zelk::app::build::kApiBaseUrl));
    QCOMPARE(s->role(), AppRole::technician);
    QCOMPARE(s->deviceName(), AppState::defaultDeviceName());
    QSignalSpy changed(s.get(), &AppState::changed);
    s->setDeviceName("  Desk  ");
    s->setRendezvousAddr(" rv.example:21116 ");
    await(s->setAccessPassword("pw1"));
    await(s->setUnattended({.enabled = true, .password = QString("unatt"),
                            .allowlist = QList<TechnicianEntry>{{"7", "Ann"}}, .startupEntry = true}));
    // One signal each from the name, the address, the access password and setUnattended.
    QCOMPARE(changed.count(), 4);
    {
      auto p = f.prefs();
      p->setValue("api_base_url", "https://api.example/api");
      p->setValue("role", "customer");
    }
    // The first state is dropped before reloading from the same files.
    s.reset();
    auto again = f.load(this);
    QCOMPARE(again->deviceName(), QString("Desk"));
    QCOMPARE(again->rendezvousAddr(), QString("rv.example:21116"));
    QCOMPARE(again->apiBaseUrl(), QString("https://api.example/api"));
    QCOMPARE(again->role(), AppRole::customer);
    QCOMPARE(again->accessPassword(), QString("pw1"));
    QVERIFY(again->unattended().enabled());
    QCOMPARE(again->unattended().password(), QString("unatt"));
    QVERIFY(again->unattended().passwordInSecureStorage());
    QCOMPARE(again->unattended().allowlist(), (QList<TechnicianEntry>{{"7", "Ann"}}));
    QVERIFY(again->startWithWindows());
    // The unattended password is in the secret store and never in the preferences.
    QVERIFY(!f.prefs()->contains("unattended_password"));  // never in plain text

    // Blank name: the stored one goes; empty address stores the built-in one.
    again->setDeviceName("   ");
    again->setRendezvousAddr("");
    QVERIFY(!f.prefs()->contains("device_name"));
    // An empty address stores the built-in value rather than removing the key.
    QCOMPARE(f.prefs()->value("rendezvous_addr").toString(), QString(zelk::app::build::kRendezvousAddr));
  }

  void stored_blanks_and_unknown_roles_keep_defaults() {
    Fixture f;
    {
      auto p = f.prefs();
      p->setValue("device_name", "   ");
      // The capitalised role does not match "customer", so the technician default holds.
      p->setValue("role", "Customer");
    }
    auto s = f.load(this);
    QCOMPARE(s->deviceName(), AppState::defaultDeviceName());
    QCOMPARE(s->role(), AppRole::technician);
    QCOMPARE(textForm(s->role()), QString("AppRole.technician"));
  }

  void secret_store_fallback_to_memory() {
    Fixture f;
    f.secrets->refuseWrites = true;
    auto s = f.load(this);
    DebugLines log;
    // A refused write returns false but keeps the password in memory and logs once.
    QVERIFY(!await(s->secrets().savePcPassword("123 456 789", "pw")));
    QVERIFY(log.count("[secrets] write failed, kept in memory: ") == 1);
    // Grouped and plain IDs share one entry; the run still finds it.
    QCOMPARE(await(s->secrets().pcPassword("123456789")), std::optional<QString>("pw"));
    // After a restart it is gone.
    auto restarted = await(SecretStore::load(f.secrets, this));
    // A new SecretStore over the same backend has no memory copy, so the password is gone.
    QCOMPARE(await(restarted->pcPassword("123456789")), std::nullopt);
    // An older value in the secret store wins over the memory copy.
    f.secrets->entries.insert("pc_pw_123456789", "older");
    QCOMPARE(await(s->secrets().pcPassword("123 456 789")), std::optional<QString>("older"));
  }

  // A refusing secret store: what this run saves lives in memory, the store
  // says so until it takes a change again, and the log names the cause once.
  void a_refusing_secret_store_is_memory_only_until_it_takes_a_change() {
    Fixture f;
    f.secrets->refuseReads = true;
    DebugLines log;
    auto s = f.load(this);
    QCOMPARE(s->secrets().memoryOnly(), std::optional<QString>("locked"));
    f.secrets->refuseReads = false;
    f.secrets->refuseWrites = true;
    await(s->setAccessPassword("pw"));
    QCOMPARE(s->accessPassword(), QString("pw"));
    QCOMPARE(s->secrets().memoryOnly(), std::optional<QString>("refused"));
    QCOMPARE(log.count("[secrets] passwords are kept only until the app closes: locked"), 1);
    QCOMPARE(log.count("[secrets] passwords are kept only until the app closes: "), 1);
    f.secrets->refuseWrites = false;
    QVERIFY(await(s->secrets().savePcPassword("1", "pw")));
    QCOMPARE(s->secrets().memoryOnly(), std::nullopt);
  }

  // The real keychain on a session bus of the test's own that has no Secret
  // Service: the failure names its cause in the user's words (the log keeps
  // the bus's), and removing a password kept in memory succeeds.
  void without_a_secret_service_the_keychain_names_the_cause() {
    // Skips when no dbus-daemon is installed. Otherwise it starts a session bus on a socket in the
    // temporary directory and waits up to 10 s for the socket file.
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty()) QSKIP("dbus-daemon is not installed");
    QTemporaryDir dir;
    const QString address = "unix:path=" + dir.filePath("bus");
    QProcess bus;
    bus.start(daemon, {"--session", "--nofork", "--nopidfile", "--address=" + address});
    QVERIFY(bus.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(dir.filePath("bus")); }, 10000));
    auto own = QDBusConnection::connectToBus(address, "own");
    QVERIFY(own.isConnected());

    // A bus address with no socket reports that there is no session bus, while the private bus
    // reports that no Secret Service is on it.
    const auto none = KeychainBackend::missingKeyring(QDBusConnection::connectToBus("unix:path=" + dir.filePath("none"), "none"));
    QVERIFY(none && none->startsWith("no session bus"));
    QCOMPARE(KeychainBackend::missingKeyring(own), std::optional<QString>("no Secret Service on the session bus"));

    // The process's session bus is made on first use, from this variable.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    DebugLines log;
    // Keychain calls get 30 s, since each one goes over D-Bus.
    auto store = await(SecretStore::load(std::make_shared<KeychainBackend>("BrevaneTest"), this), 30000);
    QCOMPARE(store->memoryOnly(), std::optional<QString>("no keyring is running"));
    QVERIFY(!await(store->setAccessPassword("pw"), 30000));
    QCOMPARE(store->accessPassword(), QString("pw"));
    QCOMPARE(log.count("[secrets] passwords are kept only until the app closes: no keyring is running (no Secret Service "
                       "on the session bus)"),
             1);
    QVERIFY(!await(store->savePcPassword("123456789", "pw"), 30000));
    QCOMPARE(await(store->pcPassword("123456789"), 30000), std::optional<QString>("pw"));
    // Forgetting a password held only in memory succeeds and logs no delete failure.
    QVERIFY(await(store->forgetPcPassword("123456789"), 30000));
    QCOMPARE(await(store->pcPassword("123456789"), 30000), std::nullopt);
    QCOMPARE(log.count("[secrets] delete failed"), 0);

    // Claiming the org.freedesktop.secrets name is enough for missingKeyring() to find nothing
    // missing.
    QVERIFY(own.interface()->registerService("org.freedesktop.secrets").isValid());
    QCOMPARE(KeychainBackend::missingKeyring(own), std::nullopt);
    QDBusConnection::disconnectFromBus("own");
    QDBusConnection::disconnectFromBus("none");
    bus.terminate();
    bus.waitForFinished();
  }

  // Saving an empty password deletes the entry. With deletes refused, forget returns false and
  // logs once.
  void empty_password_deletes_and_a_failed_delete_is_reported() {
    Fixture f;
    auto s = f.load(this);
    QVERIFY(await(s->secrets().savePcPassword("1", "pw")));
    QVERIFY(await(s->secrets().savePcPassword("1", "")));
    QCOMPARE(await(s->secrets().pcPassword("1")), std::nullopt);
    QVERIFY(await(s->secrets().savePcPassword("2", "pw")));
    f.secrets->refuseDeletes = true;
    DebugLines log;
    QVERIFY(!await(s->secrets().forgetPcPassword("2")));
    QCOMPARE(log.count("[secrets] delete failed: "), 1);
  }

  // A plain-text password from the old fallback key moves into the secret store, and the key is
  // removed from the preferences.
  void old_password_fallback_moves_into_the_secret_store() {
    Fixture f;
    f.prefs()->setValue("unattended_password_fallback", "old-secret");
    auto s = f.load(this);
    QCOMPARE(s->unattended().password(), QString("old-secret"));
    QVERIFY(s->unattended().passwordInSecureStorage());
    QCOMPARE(f.secrets->entries.value("unattended_password"), QString("old-secret"));
    QVERIFY(!f.prefs()->contains("unattended_password_fallback"));
  }

  // While writes are refused, the fallback key stays and the password is not in secure storage. A
  // new password returns false yet still removes the old key.
  void fallback_stays_while_the_secret_store_refuses() {
    Fixture f;
    f.secrets->refuseWrites = true;
    f.prefs()->setValue("unattended_password_fallback", "old-secret");
    auto s = f.load(this);
    QCOMPARE(s->unattended().password(), QString("old-secret"));
    QVERIFY(!s->unattended().passwordInSecureStorage());
    QVERIFY(f.prefs()->contains("unattended_password_fallback"));
    // A new password, even one kept only in memory, removes the old copy.
    QVERIFY(!await(s->unattended().setPassword("new")));
    QVERIFY(!f.prefs()->contains("unattended_password_fallback"));
    QCOMPARE(s->unattended().password(), QString("new"));
  }

  // A file where the autostart folder should be makes the write fail: start-at-login stays off,
  // and changed() fires once. After the file goes, the entry is written. When it is deleted
  // outside the program, refreshStartupState() reports the change once, and a second call adds no
  // signal.
  void start_at_login_follows_the_entry() {
    Fixture f;
    // A file where the autostart folder should be: writing fails.
    QFile blocker(f.dir.filePath("autostart"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto s = f.load(this);
    QSignalSpy changed(s.get(), &AppState::changed);
    await(s->setUnattended({.startupEntry = true}));
    QVERIFY(!s->startWithWindows());
    QCOMPARE(changed.count(), 1);

    QVERIFY(QFile::remove(f.dir.filePath("autostart")));
    await(s->setUnattended({.startupEntry = true}));
    QVERIFY(s->startWithWindows());
    QVERIFY(QFile::remove(s->startup().entryPath()));  // removed outside the program
    changed.clear();
    await(s->refreshStartupState());
    QVERIFY(!s->startWithWindows());
    QCOMPARE(changed.count(), 1);
    await(s->refreshStartupState());
    QCOMPARE(changed.count(), 1);
  }

  // decodeList() drops entries with an empty id and entries that are not objects, and turns a
  // numeric id into text, so 42 becomes "42". Text that is not JSON yields an empty list.
  // encodeList() writes compact JSON.
  void allowlist_text() {
    const auto list = TechnicianEntry::decodeList(R"([{"id":"","name":""}, 5, {"id": 42}])");
    QCOMPARE(list, (QList<TechnicianEntry>{{"42", ""}}));
    QVERIFY(TechnicianEntry::decodeList("{not json").isEmpty());
    QCOMPARE(TechnicianEntry::encodeList({{"1", "A"}}), QString(R"([{"id":"1","name":"A"}])"));
  }
};

QTEST_GUILESS_MAIN(AppStateTest)
#include "app_state_test.moc"
