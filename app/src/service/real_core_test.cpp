// The application against the real core library and a real zelk-rendezvous:
// one in-process service hosts, a second (view-only) one pairs with it and
// connects; events, frames, chat and files travel through the library's
// ports into the services' streams.
#include "bridge/core_lib.h"
#include "service/core_remote_service.h"
#include "settings/app_state.h"
#include "test_await.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace zelk::app;
using namespace std::chrono_literals;
using zelk::app::testing::await;

namespace {

// zelk-rendezvous on loopback with a port of the system's choosing.
class Rendezvous {
 public:
  // Port 0 lets the system choose a port; merged channels put the announced address into the same
  // output that is searched below.
  explicit Rendezvous(const QString& dataDir) {
    proc_.setProgram(QStringLiteral(ZELK_RENDEZVOUS_PROGRAM));
    proc_.setArguments({"--listen", "127.0.0.1:0", "--data", dataDir, "--no-relay"});
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    proc_.start();
    // Captures the address printed on the startup line.
    static const QRegularExpression kListening("zelk-rendezvous listening rendezvous=(\\S+)");
    (void)QTest::qWaitFor([&] {
      // Output is accumulated, so a startup line split across two reads still matches.
      output_ += QString::fromUtf8(proc_.readAll());
      const auto m = kListening.match(output_);
      if (m.hasMatch()) address_ = m.captured(1);
      // The wait ends when the address is known or the process has exited; an empty address is
      // checked by initTestCase.
      return !address_.isEmpty() || proc_.state() == QProcess::NotRunning;
    }, 20000);
  }
  // The process is asked to terminate first and is killed only if it is still running after 5 s.
  ~Rendezvous() {
    proc_.terminate();
    if (!proc_.waitForFinished(5000)) proc_.kill();
  }
  const QString& address() const { return address_; }
  // Everything printed so far, including output not yet read, for failure messages.
  QString log() { return output_ + QString::fromUtf8(proc_.readAll()); }

 private:
  QProcess proc_;
  QString output_;
  QString address_;
};

// The host-side chat or file send (the screens do not use it), through the same binding.
QFuture<CoreResult<Unit>> hostSend(ZelkAppImpl& app, const QString& arg, bool file) {
  // Calls the library's host-side send op asynchronously; the converter ignores the returned
  // value, so the future reports only success or failure.
  auto& lib = CoreLib::instance();
  const auto address = app.address();
  return lib.callAsync<Unit>(
      [&](std::int64_t port) -> CoreResult<void> {
        if (file) {
          auto fn = lib.bind<WireOp::ZelkApp_host_send_file>();
          // A missing binding is returned as the call's error instead of being invoked.
          if (!fn) return std::unexpected(fn.error());
          lib.retainApp(address);
          (*fn)(port, address, lib.text(arg));
        } else {
          auto fn = lib.bind<WireOp::ZelkApp_host_send_chat>();
          if (!fn) return std::unexpected(fn.error());
          lib.retainApp(address);
          (*fn)(port, address, lib.text(arg));
        }
        return {};
      },
      [](const CoreValue&) -> CoreResult<Unit> { return Unit{}; }, true);
}

}  // namespace

class RealCoreTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::unique_ptr<Rendezvous> server_;
  std::shared_ptr<AppState> state_;

 private slots:
  void initTestCase() {
    // HOME, XDG_DATA_HOME and BREVANE_DATA_DIR all point into the temporary directory, and they
    // are set before the library loads.
    qputenv("HOME", dir_.filePath("home").toUtf8());
    qputenv("XDG_DATA_HOME", dir_.filePath("home/.local/share").toUtf8());
    qputenv("BREVANE_DATA_DIR", dir_.filePath("host").toUtf8());
    qputenv("ZELK_CAPTURE_SOURCE", "mock");
    qputenv("ZELK_INPUT_SINK", "noop");
    QDir().mkpath(dir_.filePath("home/Downloads"));
    server_ = std::make_unique<Rendezvous>(dir_.filePath("rendezvous"));
    // An empty address means the server never announced itself; its log is shown.
    QVERIFY2(!server_->address().isEmpty(), qPrintable(server_->log()));
    auto lib = CoreLib::load(QStringLiteral(ZELK_FFI_LIBRARY), QStringLiteral(ZELK_FFI_LIBRARY));
    QVERIFY2(lib, qPrintable(lib ? QString() : lib.error().message));
    QVERIFY(CoreLib::instance().init(*lib));
    // The state is loaded first, then pointed at the local rendezvous server, so every service
    // created by the tests uses it.
    state_ = await(AppState::load({nullptr, nullptr, std::make_shared<WindowsStartup>("Brevane", dir_.path(), "/x")}, this));
    state_->setRendezvousAddr(server_->address());
  }

  // Screens ask for the ID, the fingerprint and the PCs at once while the
  // engine is still starting: every one of them gets its answer.
  void queries_made_while_the_engine_starts_all_answer() {
    // The third argument true marks the view-only service, like the viewer in the test below.
    CoreRemoteService viewer(*state_, true, true);
    auto id = viewer.myId();
    auto fingerprint = viewer.fingerprint();
    auto pcs = viewer.myPcs();
    QVERIFY(QTest::qWaitFor([&] { return id.isFinished() && fingerprint.isFinished() && pcs.isFinished(); }, 30000));
    // "offline" is the fallback myId gives when it has no ID.
    QVERIFY(id.result() != "offline");
    QVERIFY(!fingerprint.result().isEmpty());
  }

  void host_and_viewer_through_the_library() {
    // The host service is built with false as its third argument, and the viewer with true.
    CoreRemoteService host(*state_, true, false);
    CoreRemoteService viewer(*state_, true, true);
    QList<HostSessionState> hostStates;
    QList<SecurityNotice> notices;
    host.hostSession().listen(this, [&](const HostSessionState& s) { hostStates << s; });
    host.securityNotices().listen(this, [&](const SecurityNotice& n) { notices << n; });
    // Asking for hostEvents makes this service host before the password is set.
    host.hostEvents();
    // An empty password is rejected with a user-facing message.
    const auto empty = await(host.setSessionPassword(""), 60000);
    QVERIFY(!empty);
    QCOMPARE(empty.error().message, QString("Set an access password first."));
    QVERIFY(await(host.setSessionPassword("cobalt-7781"), 60000));

    QString hostId;
    // myId is polled until the engine reports a real ID instead of an empty one or "offline".
    QVERIFY(QTest::qWaitFor([&] {
      hostId = await(host.myId(), 30000);
      return !hostId.isEmpty() && hostId != "offline";
    }, 30000));

    // Pairing: a wrong code maps to the pairing wording, the right one pins the host.
    const auto code = await(host.startPairing());
    QVERIFY2(code, qPrintable(code ? QString() : code.error().toString()));
    // A code of zeros is wrong and must map to the pairing wording.
    auto wrong = await(viewer.pairWithPc("0000 0000", hostId, "Host"), 90000);
    QVERIFY(!wrong);
    QCOMPARE(userMessage(wrong.error(), true), QString("Wrong pairing code."));
    // A fresh code is started for the real pairing attempt.
    const auto code2 = await(host.startPairing());
    auto pinned = await(viewer.pairWithPc(code2->code, hostId, "Host"), 90000);
    QVERIFY2(pinned, qPrintable(pinned ? QString() : pinned.error().toString()));
    QCOMPARE(pinned->id, hostId);
    // The wrong code raised an alert; the pairing itself is announced too.
    auto paired = [&] {
      return std::any_of(notices.begin(), notices.end(), [](const SecurityNotice& n) { return n.kind == SecurityNoticeKind::paired; });
    };
    // The notice arrives asynchronously, so the test waits for it.
    QTRY_VERIFY_WITH_TIMEOUT(paired(), 10000);
    QCOMPARE(await(viewer.myPcs()).size(), 1);

    // A wrong password maps to the user message; the right one opens a session.
    auto refused = await(viewer.connect(hostId, "not-it"), 90000);
    QVERIFY(!refused);
    // The wrong password maps to the access-password message.
    QCOMPARE(userMessage(refused.error()), QString("Wrong access password."));
    auto connected = await(viewer.connect(hostId, "cobalt-7781"), 90000);
    QVERIFY2(connected, qPrintable(connected ? QString() : connected.error().toString()));
    SessionPtr session = *connected;
    QList<QImage> frames;
    QList<ChatMessage> chat;
    QList<FileTransfer> files;
    session->frames().listen(this, [&](const QImage& i) { frames << i; });
    session->chat().listen(this, [&](const ChatMessage& m) { chat << m; });
    session->fileTransfers().listen(this, [&](const FileTransfer& t) { files << t; });

    // The host side reports the session as active with a non-empty peer name.
    QTRY_VERIFY_WITH_TIMEOUT(!hostStates.isEmpty() && hostStates.last().active, 20000);
    QVERIFY(!hostStates.last().peerName.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(frames.size() >= 3, 30000);
    QVERIFY(!frames.last().isNull());
    QVERIFY(frames.last().width() > 0);
    // The link path starts as "linking…" and changes once the route is known.
    QTRY_VERIFY_WITH_TIMEOUT(session->linkPath() != QString::fromUtf8("linking\u2026"), 10000);

    // Chat both ways, in order.
    session->sendChat("hello host");
    // The host's engine object is needed to send chat and files from the host side.
    auto engine = await(host.app());
    QVERIFY(engine);
    QVERIFY(await(hostSend(**engine, "hello viewer", false), 20000));
    QTRY_VERIFY_WITH_TIMEOUT(chat.size() >= 2, 20000);
    QStringList lines;
    // Prefixing each line with its direction lets the failure message show both sides.
    for (const auto& m : chat) lines << (m.mine ? "me: " : "them: ") + m.text;
    QVERIFY2(lines.contains("me: hello host") && lines.contains("them: hello viewer"), qPrintable(lines.join(" | ")));

    // Files both ways.
    QFile out(dir_.filePath("to-host.txt"));
    QVERIFY(out.open(QIODevice::WriteOnly));
    // 100000 bytes, which is larger than the short text sent back from the host.
    out.write(QByteArray(100000, 'x'));
    out.close();
    QVERIFY(await(session->sendFile(out.fileName()), 30000));
    QFile back(dir_.filePath("to-viewer.txt"));
    QVERIFY(back.open(QIODevice::WriteOnly));
    back.write("from the host");
    back.close();
    QVERIFY(await(hostSend(**engine, back.fileName(), true), 30000));
    // True if any transfer in the given direction has reached the done state.
    auto doneWith = [&](bool incoming) {
      for (const auto& t : files)
        if (t.incoming == incoming && t.state == FileTransferState::done) return true;
      return false;
    };
    // Both the outgoing and incoming transfers must finish.
    QTRY_VERIFY_WITH_TIMEOUT(doneWith(false) && doneWith(true), 30000);

    session->disconnect();
    QCOMPARE(await(session->ended()), QString("You disconnected."));
    // Ending the session returns the host state to inactive.
    QTRY_VERIFY_WITH_TIMEOUT(!hostStates.last().active, 20000);
    viewer.dispose();
    host.dispose();
  }
};

QTEST_MAIN(RealCoreTest)
#include "real_core_test.moc"
