#include "screens/personal_home_screen.h"

#include "service/mock_remote_service.h"
#include "settings/app_state.h"
#include "test_await.h"

#include <QTemporaryDir>
#include <QTest>

using namespace zelk::app;
using zelk::app::testing::await;

class PersonalHomeScreenTest : public QObject {
  Q_OBJECT
 private slots:
  void panels_side_by_side_from_760_and_kept_when_switching() {
    QTemporaryDir dir;
    auto state = await(AppState::load({nullptr, nullptr, std::make_shared<WindowsStartup>("Brevane", dir.path(), "/x")}, this));
    MockRemoteService service;
    PersonalHomeScreen page(service, *state);
    QWidget* thisPc = page.thisPcPanel();
    QWidget* myPcs = page.myPcsPanel();
    page.resize(760, 600);
    page.show();
    QTRY_COMPARE(page.width(), 760);
    QVERIFY(page.sideBySide());
    QVERIFY(thisPc->mapTo(&page, QPoint()).x() < myPcs->mapTo(&page, QPoint()).x());
    QCOMPARE(thisPc->mapTo(&page, QPoint()).y(), myPcs->mapTo(&page, QPoint()).y());

    page.resize(759, 600);
    QTRY_VERIFY(!page.sideBySide());
    // The same panel objects, now one above the other.
    QCOMPARE(page.thisPcPanel(), thisPc);
    QCOMPARE(page.myPcsPanel(), myPcs);
    QTRY_VERIFY(thisPc->mapTo(&page, QPoint()).y() < myPcs->mapTo(&page, QPoint()).y());
    QVERIFY(thisPc->isVisible());
    QVERIFY(myPcs->isVisible());
  }
};

QTEST_MAIN(PersonalHomeScreenTest)
#include "personal_home_screen_test.moc"
