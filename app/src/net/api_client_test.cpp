/*
 * Tests ApiClient end to end against a local TCP server that answers each request with one canned
 * HTTP response. The cases cover how statuses and bodies map to error texts, the exact form of the
 * heartbeat request, sign-out on 401, the head timeout, an unreachable port, bodies that break off
 * after the head, and base-URL and technician parsing. Each test builds its own server and client
 * and waits on the returned future with await.
 */
#include "net/api_client.h"

#include "build_config.h"
#include "test_await.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace zelk::app;
using namespace std::chrono_literals;
using zelk::app::testing::await;

namespace {

// Answers every request with one canned HTTP response (or never, when empty)
// and keeps the last request it read.
class CannedServer : public QObject {
 public:
  // When empty, the server reads requests but never answers, which the timeout test relies on.
  QByteArray response;
  QByteArray lastRequest;
  QTcpServer server;

  CannedServer() {
    server.listen(QHostAddress::LocalHost);
    connect(&server, &QTcpServer::newConnection, this, [this] {
      while (auto* s = server.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          lastRequest += s->readAll();
          const auto end = lastRequest.indexOf("\r\n\r\n");
          if (end < 0) return;
          // Searching the lower-cased copy finds the header in any letter case, and for ASCII at
          // the same offsets. 15 is the length of "content-length:", so "Content-Length: 22"
          // yields 22.
          const auto lenAt = lastRequest.toLower().indexOf("content-length:");
          const int len = lenAt < 0 ? 0 : lastRequest.mid(lenAt + 15, lastRequest.indexOf("\r\n", lenAt) - lenAt - 15).trimmed().toInt();
          // Waits for more data until both the head and the declared body have arrived.
          if (lastRequest.size() < end + 4 + len) return;
          if (!response.isEmpty()) {
            s->write(response);
            s->disconnectFromHost();
          }
        });
      }
    });
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1/api").arg(server.serverPort()); }
  // Builds a complete response with a matching Content-Length and Connection: close; the reason
  // phrase is arbitrary.
  static QByteArray reply(int status, const QByteArray& body, const QByteArray& type = "application/json") {
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + type + "\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
};

}  // namespace

class ApiClientTest : public QObject {
  Q_OBJECT
 private slots:
  void status_mapping_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("422 with error") << 422 << QByteArray(R"({"error":"bad device"})") << "bad device";
    // 404 keeps its fixed text even though the body has an error field.
    QTest::newRow("404 with error") << 404 << QByteArray(R"({"error":"nope"})") << "Not found.";
    QTest::newRow("403") << 403 << QByteArray() << "You do not have permission to do that.";
    QTest::newRow("302 reaches the client") << 302 << QByteArray() << "Request failed (HTTP 302).";
    QTest::newRow("418 no body") << 418 << QByteArray("not json") << "Request failed (HTTP 418).";
    QTest::newRow("503") << 503 << QByteArray() << "The server had a problem (HTTP 503).";
    // A numeric error field is shown in its text form, here 1e+300.
    QTest::newRow("error beyond 64 bits") << 422 << QByteArray(R"({"error":1e300})") << "1e+300";
  }
  void status_mapping() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    CannedServer server;
    server.response = CannedServer::reply(status, body);
    // Adds a Location header, which the client does not follow because its redirect policy is
    // manual.
    if (status == 302) server.response.replace("Content-Type", "Location: http://127.0.0.1:1/x\r\nContent-Type");
    ApiClient api;
    api.load(server.base(), nullptr);
    // heartbeat is unauthenticated, so no sign-in is needed to reach the server.
    auto r = await(api.heartbeat("1"));
    QVERIFY(!r);
    QCOMPARE(r.error().status, status);
    QCOMPARE(r.error().message, message);
  }

  void heartbeat_request_and_empty_answers() {
    CannedServer server;
    server.response = CannedServer::reply(204, "");
    ApiClient api;
    // normalizeBase drops the three trailing slashes.
    api.load(server.base() + "///", nullptr);
    QCOMPARE(api.baseUrl(), server.base());
    auto r = await(api.heartbeat("482 913 006"));
    QVERIFY(r);
    // A 204 with no body succeeds with no JSON value.
    QVERIFY(!*r);
    QVERIFY(server.lastRequest.startsWith("POST /api/devices/heartbeat HTTP/1.1"));
    QVERIFY(server.lastRequest.contains(R"({"device_id":"482913006"})"));
    QVERIFY(server.lastRequest.toLower().contains("accept: application/json"));
    QVERIFY(!server.lastRequest.toLower().contains("authorization"));
    server.response = CannedServer::reply(200, "{\"ok\": true}");
    auto ok = await(api.heartbeat("1"));
    QCOMPARE(ok.value()->toObject().value("ok").toBool(), true);
  }

  void unauthorized_clears_the_session() {
    QTemporaryDir dir;
    auto prefs = std::make_shared<QSettings>(dir.filePath("p.ini"), QSettings::IniFormat);
    prefs->setValue("api_token", "tok");
    // The string TRUE counts as admin because the comparison ignores case.
    prefs->setValue("api_technician", R"({"id":"1","name":"Ann","email":"a@x","is_admin":"TRUE"})");
    CannedServer server;
    server.response = CannedServer::reply(401, R"({"error":"expired"})");
    ApiClient api;
    api.load(server.base(), prefs);
    QVERIFY(api.signedIn());
    QVERIFY(api.technician()->isAdmin);
    auto r = await(api.heartbeat("1"));
    QCOMPARE(r.error().message, QString("Incorrect email or password."));
    // QTRY_VERIFY is used because the client clears the session on a later event-loop turn.
    QTRY_VERIFY(!api.signedIn());
    QVERIFY(!api.technician());
    QVERIFY(!prefs->contains("api_token"));
    QVERIFY(!prefs->contains("api_technician"));
    // Authenticated requests while signed out never leave the process.
    auto refused = await(api.send("GET", "/me", std::nullopt));
    QCOMPARE(refused.error().status, 401);
    QCOMPARE(refused.error().message, QString("Not signed in."));
  }

  void head_timeout_and_unreachable() {
    CannedServer silent;  // accepts, never answers
    ApiClient api;
    api.setHeadTimeout(150ms);
    api.load(silent.base(), nullptr);
    auto r = await(api.heartbeat("1"));
    QCOMPARE(r.error().status, 0);
    QCOMPARE(r.error().message, "The server at " + silent.base() + " did not respond in time.");

    QTcpServer closed;
    // Listening and then closing yields a local port with nothing behind it, so the connection is
    // refused.
    closed.listen(QHostAddress::LocalHost);
    const auto port = closed.serverPort();
    closed.close();
    api.load(QStringLiteral("http://127.0.0.1:%1/api").arg(port), nullptr);
    auto u = await(api.heartbeat("1"));
    QCOMPARE(u.error().message, QString::fromUtf8("Cannot reach http://127.0.0.1:%1/api \u2014 check your connection.").arg(port));
  }

  // The head arrives, then the connection closes before the body is complete.
  void a_body_that_breaks_off_cannot_reach_data() {
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QByteArray>("complete");
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    // Promises 40 body bytes but sends fewer before closing.
    QTest::newRow("short of its length") << head + "Content-Length: 40\r\nConnection: close\r\n\r\n{\"ok\": tr"
                                         << head + "Content-Length: 12\r\nConnection: close\r\n\r\n{\"ok\": true}";
    // Leaves out the final zero-length chunk that ends a chunked body.
    QTest::newRow("chunks without the last") << head + "Transfer-Encoding: chunked\r\n\r\n8\r\n{\"ok\": t\r\n"
                                             << head + "Transfer-Encoding: chunked\r\n\r\n8\r\n{\"ok\": t\r\n4\r\nrue}\r\n0\r\n\r\n";
  }
  void a_body_that_breaks_off_cannot_reach() {
    QFETCH(QByteArray, response);
    QFETCH(QByteArray, complete);
    CannedServer server;
    ApiClient api;
    api.load(server.base(), nullptr);
    server.response = complete;
    // A complete response first shows that the same server and client succeed. The failure below
    // then comes from the broken body alone, even though its head says 200.
    auto whole = await(api.heartbeat("1"));
    QVERIFY(whole);
    QCOMPARE(whole.value()->toObject().value("ok").toBool(), true);
    server.response = response;
    auto r = await(api.heartbeat("1"));
    QVERIFY(!r);
    QCOMPARE(r.error().status, 0);
    QCOMPARE(r.error().message, QString::fromUtf8("Cannot reach %1 \u2014 check your connection.").arg(server.base()));
  }

  void base_url_rules_and_technician() {
    QTemporaryDir dir;
    auto prefs = std::make_shared<QSettings>(dir.filePath("p.ini"), QSettings::IniFormat);
    prefs->setValue("api_base_url", "https://stored.example/api/");
    ApiClient api;
    // A blank argument falls back to the stored URL, with its trailing slash removed.
    api.load("   ", prefs);
    QCOMPARE(api.baseUrl(), QString("https://stored.example/api"));
    QCOMPARE(ApiClient::normalizeBase("  "), ApiClient::normalizeBase(zelk::app::build::kApiBaseUrl));
    QVERIFY(Technician::fromJson(QJsonDocument::fromJson(R"({"is_admin":1})").object()).isAdmin);
    QVERIFY(!Technician::fromJson(QJsonDocument::fromJson(R"({"is_admin":"yes"})").object()).isAdmin);
    // Numeric JSON values become text for id, and any non-zero number, even a negative one, sets
    // isAdmin.
    const auto huge = Technician::fromJson(QJsonDocument::fromJson(R"({"id":1e300,"is_admin":-1e300})").object());
    QCOMPARE(huge.id, QString("1e+300"));
    QVERIFY(huge.isAdmin);
  }
};

// Runs with a QCoreApplication, which the network classes need for their event loop.
QTEST_GUILESS_MAIN(ApiClientTest)
#include "api_client_test.moc"
