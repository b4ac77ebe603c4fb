/*
 * Tests ServiceHostRemoteService against FakeAgent, a local-socket server in a temporary directory
 * whose path reaches the service through the ZELKAPP_AGENT_SOCKET variable, set once before the
 * fake core library is loaded and the agent starts. Each connection to the agent carries one JSON
 * request line and one compact JSON reply line, then closes. Status replies come from a status
 * object that tests edit between polls. init() clears the recorded requests, the events and the
 * connected peer before every test. Tests drive polling with tick() and await, then check what the
 * service publishes on its streams.
 */
#include "service/service_host_remote_service.h"

#include "base/json_text.h"
#include "bridge/core_lib.h"
#include "service/mock_remote_service.h"
#include "test_await.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace zelk::app;
using namespace std::chrono_literals;
using zelk::app::testing::await;

namespace {

// Answers like the agent's control socket: one JSON line in, one out.
class FakeAgent : public QObject {
 public:
  QLocalServer server;
  // Every status request gets this object unless holdStatus parks it. Tests change "connected" and
  // "events" here, and the 64-character public key is what the fingerprint test expects to see as
  // "bbbb bbbb bbbb bbbb".
  QJsonObject status{{"reply", "ok"}, {"device_id", "482913006"}, {"public_key", QString(64, 'b')},
                     {"connected", QJsonValue()}, {"events", QJsonArray()}, {"pairing", QJsonValue()}};
  // Each request line as received and trimmed; count() matches on the start of these.
  QStringList requests;
  // While true, status requests are parked in held without a reply, so the service's poll stays in
  // flight until releaseHeld().
  bool holdStatus = false;
  QList<QLocalSocket*> held;

  explicit FakeAgent(const QString& path) {
    // Removes any socket file left at this path so listen() can bind again, as when offline_agent
    // builds a second agent on the same path.
    QLocalServer::removeServer(path);
    server.listen(path);
    connect(&server, &QLocalServer::newConnection, this, [this] {
      auto* s = server.nextPendingConnection();
      connect(s, &QLocalSocket::readyRead, s, [this, s] {
        // Waits for a whole newline-ended line; a partial request stays buffered until the next
        // readyRead.
        if (!s->canReadLine()) return;
        const QString line = QString::fromUtf8(s->readLine()).trimmed();
        requests << line;
        const auto req = QJsonDocument::fromJson(line.toUtf8()).object();
        const QString cmd = req.value("cmd").toString();
        QJsonObject reply{{"reply", "ok"}};
        if (cmd == "status") {
          // Parks the socket and returns without writing anything.
          if (holdStatus) return void(held << s);
          reply = status;
        } else if (cmd == "unpair") {
          // unpair always fails here, so the service's mapping of an agent error can be checked.
          reply = {{"reply", "error"}, {"message", "no such device"}};
        } else if (cmd == "start_pairing") {
          // The code goes out as eight plain digits; the service is expected to hand back "1234
          // 5678".
          reply = {{"reply", "ok"}, {"code", "12345678"}, {"expires_at", 1700000300}};
        } else if (cmd == "disconnect") {
          reply = {{"reply", "ok"}, {"changed", true}};
        }
        // Commands with no branch above, such as set_password, get a bare ok.
        answer(s, reply);
      });
    });
  }
  // Disconnecting after the reply means each connection carries exactly one exchange.
  static void answer(QLocalSocket* s, const QJsonObject& reply) {
    s->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + "\n");
    s->flush();
    s->disconnectFromServer();
  }
  void releaseHeld() {
    // std::exchange empties held before answering, so each parked socket is answered once, with
    // the status as it is at release time.
    for (auto* s : std::exchange(held, {})) answer(s, status);
  }
  void setEvents(std::initializer_list<int> seqs) {
    QJsonArray a;
    // Odd seq gives a "paired" event and even gives "alert"; the text is the seq as a string, so
    // tests compare notices by text. For example, 7 gives kind paired and text "7".
    for (int q : seqs) a.append(QJsonObject{{"seq", q}, {"kind", q % 2 ? "paired" : "alert"}, {"text", QString::number(q)}});
    status["events"] = a;
  }
  // Matches the prefix {"cmd":"<cmd>", so it counts a request only when cmd is its first member in
  // compact form.
  int count(const QString& cmd) const {
    int n = 0;
    for (const auto& r : requests)
      if (r.startsWith("{\"cmd\":\"" + cmd + "\"")) ++n;
    return n;
  }
};

QStringList texts(const QList<SecurityNotice>& n) {
  QStringList out;
  for (const auto& x : n) out << x.text;
  return out;
}

}  // namespace

class ServiceHostRemoteServiceTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  std::unique_ptr<FakeAgent> agent_;

  // A one-hour interval keeps the timer from firing during a test, so only explicit tick() calls
  // and the service's own first poll reach the agent.
  std::unique_ptr<ServiceHostRemoteService> service(std::chrono::milliseconds poll = 1h) {
    return std::make_unique<ServiceHostRemoteService>(std::make_unique<MockRemoteService>(), poll);
  }

  // The first poll's answer publishes the host's state once it is absorbed;
  // until then a tick is refused as one already in flight.
  bool firstPollAbsorbed(ServiceHostRemoteService& s) {
    bool published = false;
    // The listener captures locals by reference, so it is cancelled before returning.
    auto heard = s.hostSession().listen(this, [&](const HostSessionState&) { published = true; });
    // Gives up after 5 seconds and returns false, which fails the caller's QVERIFY.
    const bool ok = QTest::qWaitFor([&] { return published; }, 5000);
    heard.cancel();
    return ok;
  }

 private slots:
  void initTestCase() {
    const QString path = dir_.filePath("agent.sock");
    // Must be set before any service exists so that it finds the agent's socket.
    qputenv("ZELKAPP_AGENT_SOCKET", path.toUtf8());
    auto lib = CoreLib::load(QStringLiteral(ZELK_APP_FAKE_DIR "/good/libzelk_ffi.so"), "good");
    QVERIFY(lib);
    QVERIFY(CoreLib::instance().init(*lib));
    agent_ = std::make_unique<FakeAgent>(path);
  }
  void init() {
    agent_->requests.clear();
    agent_->setEvents({});
    agent_->status["connected"] = QJsonValue();
  }

  // Events 1–5 at the first poll only form the baseline. A later 1–7 announces just 6 and 7, and
  // notices[1] is seq 7, odd, so paired. A list that falls back to 1–3 counts as a restart and
  // announces all three. The same list on the next tick adds nothing, so the count stays 5.
  void notices_above_the_baseline_and_after_a_restart() {
    auto s = service();
    QList<SecurityNotice> notices;
    agent_->setEvents({1, 2, 3, 4, 5});
    s->securityNotices().listen(this, [&](const SecurityNotice& n) { notices << n; });
    QVERIFY(firstPollAbsorbed(*s));  // the first poll only sets the baseline
    QCOMPARE(agent_->count("status"), 1);
    QVERIFY(notices.isEmpty());
    agent_->setEvents({1, 2, 3, 4, 5, 6, 7});
    await(s->tick());
    QTRY_COMPARE(texts(notices), (QStringList{"6", "7"}));
    QCOMPARE(notices[1].kind, SecurityNoticeKind::paired);
    agent_->setEvents({1, 2, 3});  // restarted
    await(s->tick());
    QTRY_COMPARE(texts(notices), (QStringList{"6", "7", "1", "2", "3"}));
    await(s->tick());
    // Leaves time for any stray notice to arrive before the count is checked.
    QTest::qWait(20);
    QCOMPARE(notices.size(), 5);
  }

  // With no events at the baseline, every later event is new: 1 and 2 are both announced.
  void empty_baseline_announces_later_events() {
    auto s = service();
    QList<SecurityNotice> notices;
    s->securityNotices().listen(this, [&](const SecurityNotice& n) { notices << n; });
    QVERIFY(firstPollAbsorbed(*s));
    agent_->setEvents({1, 2});
    await(s->tick());
    QTRY_COMPARE(texts(notices), (QStringList{"1", "2"}));
  }

  void host_state_changes_only() {
    auto s = service();
    // myId fetches the first status before anyone listens: published to nobody.
    QCOMPARE(await(s->myId()), QString("482913006"));
    QList<HostSessionState> states;
    s->hostSession().listen(this, [&](const HostSessionState& st) { states << st; });
    // Waits for the second status request; the unchanged inactive state it returns must not be
    // published to the new listener.
    QTRY_COMPARE(agent_->count("status"), 2);
    QTest::qWait(20);
    QVERIFY(states.isEmpty());
    // Connected peer then none, then an unchanged third tick: exactly two states, active with the
    // name, then inactive with an empty name.
    agent_->status["connected"] = "Ann's laptop";
    await(s->tick());
    agent_->status["connected"] = QJsonValue();
    await(s->tick());
    await(s->tick());
    QTRY_COMPARE(states.size(), 2);
    QTest::qWait(20);
    QCOMPARE(states, (QList<HostSessionState>{{true, "Ann's laptop"}, {false, ""}}));
    QCOMPARE(await(s->fingerprint()), QString("bbbb bbbb bbbb bbbb"));
  }

  // The poll interval is 30 ms and status replies are held. Three hostEvents() calls, the last one
  // listening, must complete with no events. During the 150 ms wait, only one status request
  // reaches the agent. Once released, polling resumes.
  void one_poll_in_flight_and_one_timer() {
    auto s = service(30ms);
    agent_->holdStatus = true;
    s->hostEvents();
    s->hostEvents();
    bool ended = false;
    s->hostEvents().listen(this, [](const HostEvent&) { QFAIL("no host events from the agent"); }, [&] { ended = true; });
    QTRY_VERIFY(ended);
    QTest::qWait(150);  // several ticks fall due while the first is held
    QCOMPARE(agent_->count("status"), 1);
    agent_->holdStatus = false;
    agent_->releaseHeld();
    QTRY_VERIFY(agent_->count("status") >= 2);
    s->dispose();
  }

  void password_dedupe() {
    auto s = service();
    QVERIFY(await(s->setSessionPassword("pw")));
    // A repeated password sends nothing more. The empty one also resolves successfully, and the
    // last recorded request is still the "pw" one.
    QVERIFY(await(s->setSessionPassword("pw")));
    QVERIFY(await(s->setSessionPassword("")));
    QCOMPARE(agent_->count("set_password"), 1);
    QCOMPARE(agent_->requests.last(), QString(R"({"cmd":"set_password","password":"pw"})"));
  }

  void agent_errors_and_codes() {
    auto s = service();
    // The agent's error reply keeps its message under code "error".
    QCOMPARE(await(s->unpairDevice("k")).error(), ZelkError("error", "no such device"));
    QCOMPARE(agent_->requests.last(), QString(R"({"cmd":"unpair","key":"k"})"));
    QCOMPARE(await(s->startPairing())->code, QString("1234 5678"));
    // A code that is not eight plain digits comes back as the agent gave it.
    QCOMPARE(AgentControl::code(QJsonObject{{"code", "12 34"}, {"expires_at", 1}})->code, QString("12 34"));
    QVERIFY(await(s->endHostSession()));
    // Groups of four from the start, with a shorter last group.
    QCOMPARE(fingerprintOf("abcdef"), QString("abcd ef"));
    // A malformed status fails as a whole; queries fall back.
    agent_->status["events"] = QJsonArray{QJsonObject{{"seq", "7"}}};
    QVERIFY(await(s->pairedDevices()).isEmpty());
  }

  // Integers beyond 64 bits are refused like other malformed members, never cast.
  void agent_numbers_beyond_64_bits_are_refused() {
    QVERIFY(AgentControl::code(QJsonObject{{"code", "12345678"}, {"expires_at", 1700000300}}));
    // 1e300 and 2^63, one past the largest signed 64-bit value, are both refused, while 1700000300
    // is accepted.
    QVERIFY(!AgentControl::code(QJsonObject{{"code", "12345678"}, {"expires_at", 1e300}}));
    QVERIFY(!AgentControl::code(QJsonObject{{"code", "12345678"}, {"expires_at", 0x1p63}}));
    auto device = [](const char* member, double value) {
      QJsonObject d{{"key", "k"}, {"name", "Phone"}, {"paired_at", 1700000000}};
      d[member] = value;
      return d;
    };
    QVERIFY(AgentLiveStatus::fromJson({{"paired", QJsonArray{device("last_seen", 1700000001)}}}));
    const QList<QJsonObject> bad = {
        {{"paired", QJsonArray{device("paired_at", -1e300)}}},
        {{"paired", QJsonArray{device("last_seen", 1e300)}}},
        {{"events", QJsonArray{QJsonObject{{"seq", 1e300}, {"kind", "paired"}, {"text", "x"}}}}},
        {{"pairing", QJsonObject{{"code", "12345678"}, {"expires_at", 1e300}}}},
    };
    // Each status has exactly one out-of-range number; QVERIFY2 prints the offending JSON on
    // failure.
    for (const auto& status : bad) QVERIFY2(!AgentLiveStatus::fromJson(status), qPrintable(jsonText(status)));
  }

  void offline_agent() {
    // With the server closed, nothing answers on the socket, so every query takes its offline
    // result.
    agent_->server.close();
    auto s = service();
    QCOMPARE(await(s->myId()), QString("offline"));
    QCOMPARE(await(s->fingerprint()), QString());
    QVERIFY(!await(s->endHostSession()));
    auto r = await(s->setSessionPassword("pw2"));
    QCOMPARE(r.error(), ZelkError("offline", "The Brevane service is not answering. It may still be starting."));
    // After a failed send, the same password is sent again.
    agent_ = std::make_unique<FakeAgent>(dir_.filePath("agent.sock"));
    QVERIFY(await(s->setSessionPassword("pw2")));
    QCOMPARE(agent_->count("set_password"), 1);
  }

  void installed_by_unit_file() {
    // Only existence matters: an empty unit file in the list is enough.
    QVERIFY(!AgentControl::isInstalled({dir_.filePath("ZelkAppAgent.service")}));
    QFile unit(dir_.filePath("ZelkAppAgent.service"));
    QVERIFY(unit.open(QIODevice::WriteOnly));
    unit.close();
    QVERIFY(AgentControl::isInstalled({dir_.filePath("ZelkAppAgent.service")}));
  }
};

QTEST_MAIN(ServiceHostRemoteServiceTest)
#include "service_host_remote_service_test.moc"
