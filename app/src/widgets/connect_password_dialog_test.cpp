/*
 * Drives showConnectPasswordDialog through its three paths under a real shown parent: a saved
 * password accepted unchanged, an absent or empty saved password where empty submits are ignored,
 * and forgetting during the dialog followed by cancel. Each test finds the opened dialog among the
 * parent's children and then awaits the returned future.
 */
#include "widgets/connect_password_dialog.h"

#include "test_await.h"

#include <QTest>

using namespace zelk::app;
using zelk::app::testing::await;

namespace {

// Only the name, "Office", is checked, through the window title.
const PinnedPc kPc{"123456789", "Office", "aa bb"};

// The parent is a top-level widget, so its window() is itself and the dialog becomes its child.
ConnectPasswordDialog* opened(QWidget& parent) { return zelk::app::testing::waitForChild<ConnectPasswordDialog>(parent); }

}  // namespace

class ConnectPasswordDialogTest : public QObject {
  Q_OBJECT
 private slots:
  void saved_password_prefills_and_connects_at_once() {
    QWidget parent;
    parent.show();
    int forgets = 0;
    auto answer = showConnectPasswordDialog(&parent, kPc, QString("saved pw"), [&] {
      ++forgets;
      return QtFuture::makeReadyFuture();
    });
    auto* d = opened(parent);
    QCOMPARE(d->windowTitle(), QString("Connect to Office"));
    QCOMPARE(d->passwordField()->text(), QString("saved pw"));
    QCOMPARE(d->passwordField()->echoMode(), QLineEdit::Password);
    QVERIFY(d->rememberBox()->isChecked());
    QVERIFY(!d->forgetButton()->isHidden());
    d->connectButton()->click();
    QCOMPARE(await(answer), std::optional(ConnectRequest{"saved pw", true}));
    // Connecting with the saved password never calls the forget action.
    QCOMPARE(forgets, 0);
  }

  void without_saved_password_and_empty_field() {
    // Runs once with no saved password and once with an empty one; both must look the same.
    for (const std::optional<QString>& saved : {std::optional<QString>(), std::optional<QString>("")}) {
      QWidget parent;
      parent.show();
      auto answer = showConnectPasswordDialog(&parent, kPc, saved, [] { return QtFuture::makeReadyFuture(); });
      auto* d = opened(parent);
      QVERIFY(d->passwordField()->text().isEmpty());
      QVERIFY(!d->rememberBox()->isChecked());
      QVERIFY(d->forgetButton()->isHidden());
      // Empty: nothing happens.
      d->connectButton()->click();
      QTest::keyClick(d->passwordField(), Qt::Key_Return);
      QVERIFY(d->isVisible());
      // Leading and trailing spaces are kept, and Remember stays unchecked, giving {" pw ",
      // false}.
      QTest::keyClicks(d->passwordField(), " pw ");
      QTest::keyClick(d->passwordField(), Qt::Key_Return);
      QCOMPARE(await(answer), std::optional(ConnectRequest{" pw ", false}));
    }
  }

  void forgetting_is_immediate_even_when_cancelled() {
    QWidget parent;
    parent.show();
    int forgets = 0;
    auto answer = showConnectPasswordDialog(&parent, kPc, QString("saved pw"), [&] {
      ++forgets;
      return QtFuture::makeReadyFuture();
    });
    auto* d = opened(parent);
    // The toggle is used first to check the echo mode and the "Hide" tooltip after one click.
    d->visibilityToggle()->click();
    QCOMPARE(d->passwordField()->echoMode(), QLineEdit::Normal);
    QCOMPARE(d->visibilityToggle()->toolTip(), QString("Hide"));
    d->forgetButton()->click();
    // The ready forget future's continuation still runs through the event loop, so the test waits
    // for the button to hide.
    QTRY_VERIFY(d->forgetButton()->isHidden());
    QCOMPARE(forgets, 1);
    QVERIFY(d->passwordField()->text().isEmpty());
    QVERIFY(!d->rememberBox()->isChecked());
    // Cancelling after forgetting still yields no request; the forget has happened already and
    // counted once.
    d->reject();
    QCOMPARE(await(answer), std::nullopt);
  }
};

QTEST_MAIN(ConnectPasswordDialogTest)
#include "connect_password_dialog_test.moc"
