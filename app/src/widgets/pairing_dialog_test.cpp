/*
 * Tests PairingDialog through showPairingDialog with a StagedService whose simulated pairing is an
 * hour away, so a device pairs only when a test asks for it. Tests set the code and the refusals
 * on the service, replace the dialog's clock with a local QDateTime and call redraw by hand. They
 * then read the dialog's texts and buttons, and the returned future shows how the dialog closed.
 */
#include "widgets/pairing_dialog.h"

#include "staged_service.h"
#include "test_await.h"

#include <QTest>

using namespace zelk::app;
using namespace std::chrono_literals;
using zelk::app::testing::StagedService;
using zelk::app::testing::await;

namespace {

// An hour-long simulated pairing keeps any device from pairing during these tests.
MockTimings noPairing() {
  MockTimings t;
  t.simulatedPairing = 1h;
  return t;
}

PairingDialog* opened(QWidget& parent) { return zelk::app::testing::waitForChild<PairingDialog>(parent); }

}  // namespace

class PairingDialogTest : public QObject {
  Q_OBJECT
 private slots:
  void countdown_expiry_and_new_code() {
    StagedService service(noPairing());
    const QDateTime t0 = QDateTime::currentDateTime();
    // The code expires 300 s after t0, so the countdown starts at "Expires in 05:00".
    service.code = PairingCodeInfo{"1234 5678", t0.addSecs(300)};
    QWidget parent;
    parent.show();
    auto result = showPairingDialog(&parent, QString::fromUtf8("…"), service);
    auto* d = opened(parent);
    QVERIFY(d);
    QDateTime now = t0;
    // The clock reads now by reference, so changing now and calling redraw moves the countdown
    // without waiting.
    d->setClock([&] { return now; });
    QCOMPARE(d->mainText(), QString("1234 5678"));
    QCOMPARE(d->countdownText(), QString("Expires in 05:00"));
    QCOMPARE(d->idText(), QString::fromUtf8("This PC's ID: …"));
    QVERIFY(d->newCodeButton()->isHidden());
    // 1000 ms later, 299000 ms remain, which shows as 04:59.
    now = t0.addMSecs(1000);
    d->redraw();
    QCOMPARE(d->countdownText(), QString("Expires in 04:59"));

    // With 0.9 s left the code counts as expired.
    now = t0.addMSecs(299'100);
    d->redraw();
    QCOMPARE(d->mainText(), QString("Code expired"));
    QVERIFY(!d->newCodeButton()->isHidden());

    // The new code expires 300 s after the current now, so the countdown is back at 05:00.
    service.code = PairingCodeInfo{"8765 4321", now.addSecs(300)};
    d->newCodeButton()->click();
    QTRY_COMPARE(d->mainText(), QString("8765 4321"));
    QCOMPARE(d->countdownText(), QString("Expires in 05:00"));
    QVERIFY(d->newCodeButton()->isHidden());

    // Escape and closing the window leave it open; Cancel withdraws the code.
    QTest::keyClick(d, Qt::Key_Escape);
    // close() returns false because the dialog ignores the close request.
    QVERIFY(!d->close());
    QVERIFY(d->isVisible());
    d->cancelButton()->click();
    // A successful Cancel completes the future with no name after a single cancelPairing call.
    QCOMPARE(await(result), std::nullopt);
    QCOMPARE(service.cancelPairingCalls, 1);
  }

  void failure_is_shown_and_can_be_retried() {
    StagedService service(noPairing());
    // startPairing fails until this is reset, and the error is shown after "Couldn't create a
    // code: ".
    service.refusePairing = ZelkError{"offline", "the agent does not answer"};
    QWidget parent;
    parent.show();
    auto result = showPairingDialog(&parent, "123456789", service);
    auto* d = opened(parent);
    QTRY_COMPARE(d->mainText(), QString("Couldn't create a code: the agent does not answer"));
    QCOMPARE(d->idText(), QString("This PC's ID: 123 456 789"));
    QVERIFY(!d->newCodeButton()->isHidden());
    service.refusePairing.reset();
    d->newCodeButton()->click();
    // No code is set here, so only its shape is checked: nine characters with a space at index 4,
    // as in "1234 5678".
    QTRY_VERIFY(d->mainText().size() == 9 && d->mainText()[4] == u' ');
  }

  void a_failed_cancel_is_shown_and_the_dialog_stays_until_closed() {
    // Both ways out after a failed Cancel: trying again, or leaving the code to expire.
    for (const bool retry : {true, false}) {
      StagedService service(noPairing());
      const QDateTime t0 = QDateTime::currentDateTime();
      service.code = PairingCodeInfo{"1234 5678", t0.addSecs(300)};
      service.refuseCancelPairing = ZelkError{"offline", "the agent does not answer"};
      QWidget parent;
      parent.show();
      auto result = showPairingDialog(&parent, "123456789", service);
      auto* d = opened(parent);
      QVERIFY(d);
      QVERIFY(d->closeButton()->isHidden());
      d->cancelButton()->click();
      QTRY_COMPARE(d->cancelErrorText(), QString("Couldn't withdraw the code: the agent does not answer"));
      // Gives a late close time to show before checking that the dialog is still open.
      QTest::qWait(20);
      // Still open, the code still shown, and the user has a way out.
      QVERIFY(d->isVisible());
      QVERIFY(!result.isFinished());
      QCOMPARE(d->mainText(), QString("1234 5678"));
      QVERIFY(d->cancelButton()->isEnabled());
      QVERIFY(!d->closeButton()->isHidden());
      if (retry) {
        service.refuseCancelPairing.reset();
        d->cancelButton()->click();
      } else {
        d->closeButton()->click();
      }
      QCOMPARE(await(result), std::nullopt);
      // Retrying calls cancelPairing a second time, while Close ends the dialog without another
      // call.
      QCOMPARE(service.cancelPairingCalls, retry ? 2 : 1);
    }
  }

  void a_paired_notice_closes_it_with_the_name() {
    MockTimings t;
    // A 50 ms simulated pairing makes a paired notice arrive on its own.
    t.simulatedPairing = 50ms;
    StagedService service(t);
    QWidget parent;
    parent.show();
    auto result = showPairingDialog(&parent, "123456789", service);
    QVERIFY(opened(parent));
    // An alert leaves it open.
    service.mock.securityNotices().add(SecurityNotice{SecurityNoticeKind::alert, "bad code tried"});
    QTest::qWait(10);
    QVERIFY(!result.isFinished());
    const auto name = await(result);
    QVERIFY(name.has_value());
    QVERIFY(!name->isEmpty());
    // Closing through a pairing never asks the service to withdraw the code.
    QCOMPARE(service.cancelPairingCalls, 0);
  }
};

QTEST_MAIN(PairingDialogTest)
#include "pairing_dialog_test.moc"
