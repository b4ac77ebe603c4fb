#include "screens/session_screen.h"

#include "service/mock_remote_service.h"
#include "widgets/remote_video_view.h"

#include <QSignalSpy>
#include <QTest>

using namespace zelk::app;
using namespace std::chrono_literals;

namespace {

MockTimings quick() {
  MockTimings t;
  t.frame = 5ms;
  t.stats = 10ms;
  return t;
}

}  // namespace

class SessionScreenTest : public QObject {
  Q_OBJECT
 private slots:
  void figures_frames_and_disconnect() {
    auto session = std::make_shared<MockSession>("123 456 789", quick());
    SessionScreen page(session);
    page.resize(800, 600);
    page.show();
    QVERIFY(page.title().endsWith(QString::fromUtf8("Session · 123 456 789")));
    QCOMPARE(page.statusText(), QString::fromUtf8("— fps | — ms | — kbps | direct | Balanced"));
    // No picture yet: positions are relative to the whole view.
    QCOMPARE(page.view()->pictureRect(), QRectF(page.view()->rect()));
    QTRY_VERIFY(!page.statusText().startsWith(QString::fromUtf8("—")));
    QVERIFY(page.statusText().contains(" fps | "));

    QSignalSpy closing(&page, &SessionScreen::closing);
    page.disconnectButton()->click();
    QCOMPARE(closing.size(), 1);
    QCOMPARE(closing.first().first().toString(), QString());
    QTest::qWait(20);
    QCOMPARE(closing.size(), 1);  // "You disconnected." is not shown
  }

  void a_session_ended_by_the_pc_closes_with_its_reason() {
    auto session = std::make_shared<MockSession>("123 456 789", quick());
    auto page = std::make_unique<SessionScreen>(session);
    QSignalSpy closing(page.get(), &SessionScreen::closing);
    // The end as the handle reports it; the page passes the reason on.
    session->disconnect();
    QTRY_COMPARE(closing.size(), 1);
    QCOMPARE(closing.first().first().toString(), QString("You disconnected."));
    page.reset();  // gone after the end: no second disconnect
  }
};

QTEST_MAIN(SessionScreenTest)
#include "session_screen_test.moc"
