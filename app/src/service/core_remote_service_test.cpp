/*
 * Runs CoreRemoteService and CoreSession against a core library loaded once from the test's fake
 * directory. That library exports helper functions that report the calls it received and switch
 * its session and hosting scripts. Every test builds its own service over one AppState stored in a
 * temporary data directory. It then awaits futures and compares results, call logs and stream
 * contents. Tests that change a script set it back to "session" or "hosting" at their end, so
 * later tests start from those scripts.
 */
#include "service/core_remote_service.h"

#include "bridge/core_lib.h"
#include "service/core_session.h"
#include "settings/app_state.h"
#include "test_await.h"

#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>

using namespace zelk::app;
using namespace std::chrono_literals;
using zelk::app::testing::await;
using zelk::app::testing::DebugLines;

namespace {

// The library handle kept from initTestCase; fakeFn looks up helper symbols in it, so every test
// depends on initTestCase having set it.
LoadedLibrary g_lib;

template <class F>
F fakeFn(const char* name) {
  // Looks up an exported symbol by name and casts it to the requested function type; a missing
  // symbol gives a null pointer, which crashes when called.
  return reinterpret_cast<F>(dlsym(g_lib.handle, name));
}
// The tests rely on each read returning only the calls logged since the previous read, as the
// drain before sendChat("late") shows.
QString calls() { return QString(fakeFn<const char* (*)()>("fake_calls")()); }

// The calls seen since the last reset, gathered across polls.
struct CallLog {
  QString seen;
  // QTRY_COMPARE calls this repeatedly, so appending lets calls that arrive across several polls
  // compare as one string.
  const QString& operator()() { return seen += calls(); }
  // Drains what the library has logged so far and forgets what was gathered, so the next
  // comparison sees only later calls.
  void reset() {
    calls();
    seen.clear();
  }
};

// The four pixel bytes all equal tag, which lets a test decoder tell frames apart by their first
// byte.
FfiSessionEvent frameEvent(int tag) {
  FfiSessionEvent e;
  e.kind = FfiEventKind::video;
  e.frame = FfiFrame{1, 1, CoreBytes{QByteArray(4, char(tag)), nullptr}};
  return e;
}

}  // namespace

class CoreRemoteServiceTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::shared_ptr<AppState> state_;

 private slots:
  void initTestCase() {
    // Set before any service is built, because the tests expect the data paths passed to the core
    // to lie under dir_.
    qputenv("BREVANE_DATA_DIR", dir_.path().toUtf8());
    auto lib = CoreLib::load(QStringLiteral(ZELK_APP_FAKE_DIR "/good/libzelk_ffi.so"), "good");
    QVERIFY(lib);
    g_lib = *lib;
    QVERIFY(CoreLib::instance().init(*lib));
    // The settings INI file and the startup entry's path both sit in the temporary directory, so
    // nothing outside it is touched.
    state_ = await(AppState::load({std::make_shared<QSettings>(dir_.filePath("p.ini"), QSettings::IniFormat), nullptr,
                                   std::make_shared<WindowsStartup>("Brevane", dir_.filePath("auto"), "/x")},
                                  this));
  }

  void queries_and_user_operations() {
    // personal and not viewer-only: the first query creates the app, and its creation call logs
    // the rendezvous address, display name, the "host" role, the data directory and a trailing 1.
    CoreRemoteService s(*state_, true, false);
    QCOMPARE(await(s.myId()), QString("123456789"));
    QVERIFY(calls().startsWith("new " + state_->rendezvousAddr() + " " + state_->displayName() + " host " + dir_.path() + " 1"));
    const auto pcs = await(s.myPcs());
    QCOMPARE(pcs, (QList<PinnedPc>{{"111222333", "Office", "9f3c 1a7e 44d2 b806"}, {"444555666", "Home", "9f3c 1a7e 44d2 b806"}}));
    QCOMPARE(await(s.pairedDevices()).at(0).name, QString("Phone"));
    // The raw error text carries a "|x" suffix, yet userMessage still yields the plain sentence
    // the user reads.
    auto wrong = await(s.pairWithPc("1111 2222", "111 222 333", "Desk"));
    QCOMPARE(wrong.error(), ZelkError("auth_failed", "wrong pairing code|x"));
    QCOMPARE(userMessage(wrong.error(), true), QString("Wrong pairing code."));
    QCOMPARE(await(s.pairWithPc("6091 7250", "111 222 333", "Desk"))->id, QString("111222333"));
    QCOMPARE(await(s.startPairing())->code, QString("1234 5678"));
    QCOMPARE(await(s.unpairDevice("k")).error(), ZelkError("error", "no such device"));

    // The password alone decides the outcome here: "nope" is refused and "right" opens a session.
    auto refused = await(s.connect("111 222 333", "nope"));
    QCOMPARE(userMessage(refused.error()), QString("Wrong access password."));
    auto session = await(s.connect("111 222 333", "right"));
    QVERIFY(session);
    QCOMPARE((*session)->pcId(), QString("111 222 333"));
    // The link path shows the placeholder until the core's linkPath future resolves; QTRY then
    // waits for "relay".
    QCOMPARE((*session)->linkPath(), QString::fromUtf8("linking\u2026"));
    QTRY_COMPARE((*session)->linkPath(), QString("relay"));
  }

  void viewer_only_engine_gets_its_own_identity() {
    // Viewer-only: the app is created with the "viewer" role and a "viewer" subdirectory of the
    // data directory.
    CoreRemoteService s(*state_, true, true);
    QCOMPARE(await(s.myId()), QString("123456789"));
    QVERIFY(calls().contains(" viewer " + dir_.filePath("viewer") + " 1"));
    QFile seed(dir_.filePath("viewer/identity.seed"));
    QVERIFY(seed.open(QIODevice::ReadOnly));
    const auto bytes = seed.readAll();
    // The seed holds 32 bytes and must not be readable by group or others.
    QCOMPARE(bytes.size(), 32);
    QCOMPARE(seed.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    seed.close();
    // A second viewer-only service over the same directory must reuse the seed, not rewrite it.
    CoreRemoteService again(*state_, true, true);
    await(again.myId());
    QVERIFY(seed.open(QIODevice::ReadOnly));
    QCOMPARE(seed.readAll(), bytes);  // left alone
  }

  void session_streams_and_end() {
    CoreRemoteService s(*state_, true, false);
    auto session = *await(s.connect("1", "right"));
    QList<QImage> frames;
    QList<ChatMessage> chat;
    QList<FileTransfer> files;
    session->frames().listen(this, [&](const QImage& i) { frames << i; });
    session->chat().listen(this, [&](const ChatMessage& m) { chat << m; });
    session->fileTransfers().listen(this, [&](const FileTransfer& t) { files << t; });
    bool closed = false;
    session->chat().listen(this, [](const ChatMessage&) {}, [&] { closed = true; });
    // The core posts the frame, the chat line, the transfer and the end back to
    // back: what came before the end still arrives, the frame still being decoded too.
    QCOMPARE(await(session->ended()), QString("The PC ended the session."));
    // Decoding is asynchronous, so the frame count is polled rather than checked once ended()
    // resolves.
    QTRY_COMPARE(frames.size(), 1);
    QCOMPARE(frames[0].size(), QSize(4, 2));
    QCOMPARE(frames[0].pixelColor(0, 0).red(), 0x7f);
    QTRY_VERIFY(closed);
    QCOMPARE(chat.size(), 1);
    QCOMPARE(chat[0].text, QString("hi"));
    QCOMPARE(files.size(), 1);
    QCOMPARE(files[0].state, FileTransferState::done);
    QCOMPARE(*files[0].path, QString("/tmp/a.txt"));
    // After the end, fired calls reach nothing.
    calls();
    session->sendChat("late");
    QTest::qWait(20);
    QCOMPARE(calls(), QString());
    // sendFile is not guarded by the session's end, so the call reaches the core and its own error
    // comes back.
    QCOMPARE(await(session->sendFile("/nope")).error().message, QString("no such file"));
  }

  void disconnect_wins_over_the_cores_end() {
    CoreRemoteService s(*state_, true, false);
    auto session = *await(s.connect("1", "right"));
    // The user's disconnect ends the session at once; the 50 ms wait gives any later core end a
    // chance, and the reason must stay the user's.
    session->disconnect();
    QCOMPARE(await(session->ended()), QString("You disconnected."));
    QTest::qWait(50);
    QCOMPARE(await(session->ended()), QString("You disconnected."));
  }

  void pointer_buttons_become_events() {
    CoreRemoteService s(*state_, true, false);
    // Switched before connecting and set back to "session" at the end; the wait and reset below
    // drop the calls made while connecting.
    fakeFn<void (*)(const char*)>("fake_set_session_script")("idle");
    auto session = *await(s.connect("1", "right"));
    QTest::qWait(20);
    CallLog log;
    log.reset();
    // Worked case: the mask goes from 0 to 3, so bits 1 and 2 changed, giving left (core 0) down,
    // then right (core 1) down, in table order.
    session->sendPointer(3, 0.5, 0.5, 0);
    QTRY_COMPARE(log(), QString("pointer 0.500000 0.500000 0 1;pointer 0.500000 0.500000 1 1;"));
    log.reset();
    // Same mask as before: only a move is sent, with button -1 and pressed false.
    session->sendPointer(3, 0.25, 0.5, 0);
    QTRY_COMPARE(log(), QString("pointer 0.250000 0.500000 -1 0;"));
    log.reset();
    session->sendPointer(1, 0.25, 0.5, 0);  // from 3: right up
    QTRY_COMPARE(log(), QString("pointer 0.250000 0.500000 1 0;"));
    log.reset();
    session->sendPointer(4, 0.25, 0.5, 0);  // from 1: left up, then middle down
    QTRY_COMPARE(log(), QString("pointer 0.250000 0.500000 0 0;pointer 0.250000 0.500000 2 1;"));
    log.reset();
    // Bit 8 has no core button, so no event is sent, though the stored mask becomes 12; the next
    // call with 12 is then a plain move plus a scroll.
    session->sendPointer(4 | 8, 0.25, 0.5, 0);  // another bit only: nothing
    QTest::qWait(20);
    QCOMPARE(log(), QString());
    session->sendPointer(4 | 8, 0.1, 0.1, -3);
    QTRY_COMPARE(log(), QString("pointer 0.100000 0.100000 -1 0;scroll 0.000000 -3.000000;"));
    log.reset();
    // The speed preset appears as quality 0 in the log, ahead of the key call.
    session->setQuality(QualityPreset::speed);
    session->sendKey(4, true, 2);
    QTRY_COMPARE(log(), QString("quality 0;key 4 1 2;"));
    log.reset();
    fakeFn<void (*)(const char*)>("fake_set_session_script")("session");
  }

  void end_reasons() {
    // Matching ignores case; with the mixed text, the PC-ended phrases win over "lost", and no
    // text at all gives the generic reason.
    QCOMPARE(CoreSession::endReason(QString("HOST ENDED it")), QString("The PC ended the session."));
    QCOMPARE(CoreSession::endReason(QString("closed by peer, link lost")), QString("The PC ended the session."));
    QCOMPARE(CoreSession::endReason(QString("handshake timed out")), QString("The connection to the PC was lost."));
    QCOMPARE(CoreSession::endReason(std::nullopt), QString("The session ended."));
  }

  void one_decode_at_a_time_newest_waiting_frame_wins() {
    fakeFn<void (*)(const char*)>("fake_set_session_script")("idle");
    // Builds a session straight from a viewer app, not through the service; the decoder keeps each
    // promise open so the test decides when a decode finishes.
    auto impl = *await((*await(zelkAppNew("a:1", "n", "viewer", "", true)))->connect("1", "right"));
    QList<std::shared_ptr<QPromise<QImage>>> decodes;
    QList<int> decodedTags;
    CoreSession session("1", impl, [&](const FfiFrame& f) {
      decodedTags << f.pixels.data()[0];
      auto p = std::make_shared<QPromise<QImage>>();
      p->start();
      decodes << p;
      return p->future();
    });
    QList<QImage> delivered;
    session.frames().listen(this, [&](const QImage& i) { delivered << i; });
    session.onEvent(frameEvent(1));
    session.onEvent(frameEvent(2));
    session.onEvent(frameEvent(3));
    // While frame 1 decodes, frame 2 waits and frame 3 then replaces it, so only one decode has
    // started.
    QCOMPARE(decodedTags, QList<int>{1});
    decodes[0]->addResult(QImage(1, 1, QImage::Format_RGBA8888));
    decodes[0]->finish();
    // Finishing decode 1 delivers its image and starts the waiting frame 3.
    QTRY_COMPARE(decodedTags, (QList<int>{1, 3}));
    QTRY_COMPARE(delivered.size(), 1);
    // A decode that finishes after the end is dropped, and so is a waiting frame.
    session.onEvent(frameEvent(4));
    // The user's disconnect drops waiting frame 4 and closes frames, so the image of decode 3,
    // finished after this, is not delivered.
    session.disconnect();
    decodes[1]->addResult(QImage(1, 1, QImage::Format_RGBA8888));
    decodes[1]->finish();
    QTest::qWait(20);
    QCOMPARE(delivered.size(), 1);
    QCOMPARE(decodedTags, (QList<int>{1, 3}));
    fakeFn<void (*)(const char*)>("fake_set_session_script")("session");
  }

  void hosting_arms_after_password_and_listener_then_rearms() {
    // The hosting run counter keeps growing across tests, so counts are compared with the value
    // read before this test.
    fakeFn<void (*)(const char*)>("fake_set_host_script")("host-round");
    const int runs0 = fakeFn<int (*)()>("fake_hosting_runs")();
    CoreServiceTimings t;
    // A short rearm delay lets the test see hosting start again quickly.
    t.rearm = 30ms;
    CoreRemoteService s(*state_, true, false, t);
    QList<HostEvent> events;
    QList<HostSessionState> states;
    QList<SecurityNotice> notices;
    s.hostSession().listen(this, [&](const HostSessionState& st) { states << st; });
    s.securityNotices().listen(this, [&](const SecurityNotice& n) { notices << n; });
    s.hostEvents().listen(this, [&](const HostEvent& e) { events << e; });
    // Listeners are attached but no password is set, so hosting must not start.
    QTest::qWait(50);
    QCOMPARE(fakeFn<int (*)()>("fake_hosting_runs")(), runs0);  // no password yet
    // The core refuses an empty password; the user reads what to do, not the bridge's words.
    const auto refused = await(s.setSessionPassword(""));
    QVERIFY(!refused);
    QCOMPARE(refused.error().message, QString("Set an access password first."));
    QTest::qWait(20);
    QCOMPARE(fakeFn<int (*)()>("fake_hosting_runs")(), runs0);
    // Once a password is accepted hosting arms; the scripted round yields a connected state naming
    // the paired device, then a disconnected one.
    QVERIFY(await(s.setSessionPassword("secret")));
    QTRY_VERIFY(states.size() >= 2);
    QCOMPARE(states[0], (HostSessionState{true, "Phone"}));  // the paired device whose key starts with the peer text
    QCOMPARE(states[1], (HostSessionState{false, ""}));
    QCOMPARE(notices.mid(0, 2), (QList<SecurityNotice>{{SecurityNoticeKind::paired, "Phone"}, {SecurityNoticeKind::alert, ""}}));
    QCOMPARE(events[0].title, QString("Technician unknown"));
    // The stream ended: hosting starts again.
    QTRY_VERIFY(fakeFn<int (*)()>("fake_hosting_runs")() >= runs0 + 2);
    // Disposed before the host script is set back, so this service no longer rearms hosting.
    s.dispose();
    fakeFn<void (*)(const char*)>("fake_set_host_script")("hosting");
  }
};

QTEST_MAIN(CoreRemoteServiceTest)
#include "core_remote_service_test.moc"
