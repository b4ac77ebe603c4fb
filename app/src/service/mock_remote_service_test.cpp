/*
 * Tests MockRemoteService and MockSession with every delay shrunk by fast(), so each case finishes
 * in milliseconds. await() and outlast() spin the Qt event loop, because the mock only advances
 * when its QTimer single shots fire. The cases cover these areas: pairing and connect rules, the
 * simulated device pairing and its replacement or cancellation, session chat, file and disconnect
 * behaviour, FileTransfer::fraction, broadcasts skipping late listeners, and the fixed chat
 * replies.
 */
#include "service/mock_remote_service.h"

#include <QSignalSpy>
#include <QTest>

using namespace zelk::app;
using namespace std::chrono_literals;

namespace {

// simulatedPairing stays well above the other delays, and outlast() doubles it when waiting past a
// pairing.
MockTimings fast() {
  MockTimings t;
  t.pair = t.connect = 1ms;
  t.simulatedPairing = 60ms;
  t.frame = 5ms;
  t.stats = 5ms;
  t.chatReply = 5ms;
  t.fileStep = 1ms;
  t.reboot = 1ms;
  return t;
}

template <class T>
T await(QFuture<T> f) {
  // qWaitFor keeps the event loop running for up to 5000 ms; qFatal aborts the whole test binary
  // instead of returning a result from an unfinished future.
  if (!QTest::qWaitFor([&] { return f.isFinished(); }, 5000)) qFatal("future did not finish");
  return f.result();
}

// Runs the event loop until a timer started now, due well after `delay`, has
// fired. Qt fires timers in the order they fall due, so every timer of at most
// `delay` started before this call has had its turn by then, however late the
// loop got to run them.
void outlast(std::chrono::milliseconds delay) {
  bool fired = false;
  // With fast().simulatedPairing of 60 ms, this timer is due at 120 ms; PreciseTimer keeps it from
  // being coalesced earlier than that.
  QTimer::singleShot(2 * delay, Qt::PreciseTimer, [&] { fired = true; });
  if (!QTest::qWaitFor([&] { return fired; }, 5000)) qFatal("the event loop did not run its timers");
}

}  // namespace

class MockRemoteServiceTest : public QObject {
  Q_OBJECT
 private slots:
  void pairing_and_connect() {
    MockRemoteService s(fast());
    // Never paired: refused even with a password.
    auto refused = await(s.connect("123 456 789", "pw"));
    QVERIFY(!refused);
    QCOMPARE(refused.error().code, QString("not_paired_locally"));

    auto wrong = await(s.pairWithPc("1111 2222", "123456789", "Office"));
    QCOMPARE(wrong.error(), ZelkError("auth_failed", "wrong pairing code"));
    // The spaced and unspaced forms of the same code and ID are both accepted, and they pin the
    // same PC.
    QVERIFY(await(s.pairWithPc("6091 7250", "123 456 789", "Office")));
    QVERIFY(await(s.pairWithPc("60917250", "123456789", "Office 2")));
    const auto pcs = await(s.myPcs());
    // The second pairing replaced the first, so one entry remains, with the spaceless ID and the
    // later name.
    QCOMPARE(pcs.size(), 1);
    QCOMPARE(pcs[0], (PinnedPc{"123456789", "Office 2", "9f3c 1a7e 44d2 b806"}));

    // An empty password is refused even for a pinned PC.
    QCOMPARE(await(s.connect("123 456 789", "")).error().code, QString("auth_failed"));
    auto session = await(s.connect("123 456 789", "pw"));
    QVERIFY(session);
    QCOMPARE((*session)->pcId(), QString("123 456 789"));
    QCOMPARE((*session)->linkPath(), QString("direct"));
  }

  void simulated_pairing_only_for_the_current_code() {
    MockRemoteService s(fast());
    QList<SecurityNotice> notices;
    s.securityNotices().listen(this, [&](const SecurityNotice& n) { notices << n; });
    // The event loop does not run between the two calls, so the first code
    // cannot have paired yet, however slow the machine.
    QVERIFY(await(s.startPairing()));
    const auto second = await(s.startPairing());
    QVERIFY(second);
    // The code is two groups of four digits separated by one space.
    QVERIFY(QRegularExpression("^\\d{4} \\d{4}$").match(second->code).hasMatch());
    QTRY_COMPARE(notices.size(), 1);
    outlast(fast().simulatedPairing);
    // The first code was replaced before its delay ran out, so only the second code's pairing
    // produced a notice.
    QCOMPARE(notices.size(), 1);  // the replaced code produced nothing
    QVERIFY(await(s.startPairing()));
    QTRY_COMPARE(notices.size(), 2);
    const auto devices = await(s.pairedDevices());
    // Each completed simulated pairing appends a device, keyed demo0 and then demo1 in order.
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices[0].key, QString("demo0"));
    QCOMPARE(devices[1].key, QString("demo1"));
    QCOMPARE(notices[0], (SecurityNotice{SecurityNoticeKind::paired, "Demo phone"}));

    await(s.startPairing());
    await(s.cancelPairing());
    outlast(fast().simulatedPairing);
    // After cancelPairing, waiting past the delay produces no third notice.
    QCOMPARE(notices.size(), 2);
  }

  void session_chat_files_and_disconnect() {
    MockRemoteService s(fast());
    await(s.pairWithPc("60917250", "1", "x"));
    auto session = *await(s.connect("1", "pw"));
    QList<ChatMessage> chat;
    QList<FileTransfer> files;
    int frames = 0;
    session->chat().listen(this, [&](const ChatMessage& m) { chat << m; });
    session->fileTransfers().listen(this, [&](const FileTransfer& t) { files << t; });
    // The mock only ever sends null images, which the interface treats as an absent frame.
    session->frames().listen(this, [&](const QImage& i) { QVERIFY(i.isNull()); ++frames; });
    session->sendChat("hello");
    QTRY_COMPARE(chat.size(), 2);
    QVERIFY(chat[0].mine);
    QCOMPARE(chat[1].text, QString("Okay, I see it now."));
    QVERIFY(!chat[1].mine);

    QVERIFY(await(session->sendFile("C:\\docs/report.pdf")));
    // One transfer yields eight events: the seventh reports done equal to total but still in
    // progress, and only the eighth has the done state.
    QTRY_COMPARE(files.size(), 8);
    QCOMPARE(files[6].done, files[6].total);
    QCOMPARE(files[6].state, FileTransferState::progress);
    QCOMPARE(files[7].state, FileTransferState::done);
    // The name is the part after the last slash, while path keeps the argument exactly as given.
    QCOMPARE(files[7].name, QString("report.pdf"));
    QCOMPARE(*files[7].path, QString("C:\\docs/report.pdf"));
    QVERIFY(frames > 0);

    files.clear();
    auto f = session->sendFile("/tmp/a.bin");
    QTRY_VERIFY(files.size() >= 2);
    // Disconnecting mid-transfer still finishes the sendFile future successfully.
    session->disconnect();
    QVERIFY(await(f));
    const auto n = files.size();
    QTest::qWait(20);
    // No transfer events arrive after the disconnect, even 20 ms later.
    QCOMPARE(files.size(), n);
    QCOMPARE(await(session->ended()), QString("You disconnected."));
  }

  void transfer_fraction() {
    FileTransfer t;
    // A default transfer has no fraction; 50 of 200 gives 0.25, and 300 of 200 is capped at 1.0.
    QVERIFY(!t.fraction());
    t.done = 50, t.total = 200;
    QCOMPARE(*t.fraction(), 0.25);
    t.done = 300;
    QCOMPARE(*t.fraction(), 1.0);
  }

  void broadcast_skips_late_listeners() {
    MockRemoteService s(fast());
    QList<HostSessionState> states;
    s.endHostSession();
    s.hostSession().listen(this, [&](const HostSessionState& st) { states << st; });
    QTest::qWait(10);
    // The state emitted before listen is not replayed to the later listener.
    QVERIFY(states.isEmpty());
    s.endHostSession();
    QTRY_COMPARE(states.size(), 1);
    bool done = false;
    s.dispose();
    // After dispose the broadcast is closed, so a new listener gets only its done callback.
    s.hostSession().listen(this, {}, [&] { done = true; });
    QTRY_VERIFY(done);
  }

  void chat_replies() {
    // Both replies are fixed, and which one is chosen depends only on the sent text.
    QCOMPARE(MockSession::replyFor("123456"), QString::fromUtf8("Done \u2014 should I click that?"));
    QCOMPARE(MockSession::replyFor("1234"), QString("Yes, go ahead."));
  }
};

QTEST_MAIN(MockRemoteServiceTest)
#include "mock_remote_service_test.moc"
