#include "widgets/access_password_dialog.h"

#include "test_await.h"

#include <QTest>

using namespace zelk::app;
using zelk::app::testing::await;

class AccessPasswordDialogTest : public QObject {
  Q_OBJECT
 private slots:
  void validates_on_submit_only() {
    struct Case {
      const char* password;
      const char* confirm;
      const char* passwordError;
      const char* confirmError;
      bool accepted;
    };
    const Case cases[] = {
        {"1234567", "1234567", "Use at least 8 characters.", "", false},
        {"12345678", "12345678", "", "", true},
        {"", "", "Use at least 8 characters.", "", false},
        {"12345678", "12345679", "", "The passwords don't match.", false},
    };
    for (const Case& c : cases) {
      AccessPasswordDialog d(nullptr, false);
      d.show();
      QTest::keyClicks(d.passwordField(), c.password);
      QTest::keyClicks(d.confirmField(), c.confirm);
      // Nothing is checked while typing.
      QVERIFY(d.passwordError()->isHidden());
      QVERIFY(d.confirmError()->isHidden());
      QTest::keyClick(d.confirmField(), Qt::Key_Return);
      QCOMPARE(d.passwordError()->isHidden() ? QString() : d.passwordError()->text(), QString(c.passwordError));
      QCOMPARE(d.confirmError()->isHidden() ? QString() : d.confirmError()->text(), QString(c.confirmError));
      QCOMPARE(d.result() == QDialog::Accepted, c.accepted);
      QCOMPARE(d.isVisible(), !c.accepted);
    }
  }

  void answers_the_password_as_typed_or_nothing() {
    QWidget parent;
    parent.show();
    auto saved = showAccessPasswordDialog(&parent, true);
    auto* d = parent.findChild<AccessPasswordDialog*>();
    QVERIFY(d);
    QCOMPARE(d->windowTitle(), QString("Change access password"));
    d->passwordField()->setText("  spaced pw  ");
    d->confirmField()->setText("  spaced pw  ");
    d->submit();
    QCOMPARE(await(saved), std::optional<QString>("  spaced pw  "));

    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!parent.findChild<AccessPasswordDialog*>());
    auto cancelled = showAccessPasswordDialog(&parent);
    d = parent.findChild<AccessPasswordDialog*>();
    QCOMPARE(d->windowTitle(), QString("Set an access password"));
    d->passwordField()->setText("12345678");
    d->reject();  // Cancel, Escape and closing the window all end here.
    QCOMPARE(await(cancelled), std::nullopt);
  }

  void show_and_hide_both_fields() {
    AccessPasswordDialog d(nullptr, false);
    QCOMPARE(d.visibilityToggle()->toolTip(), QString("Show"));
    QCOMPARE(d.passwordField()->echoMode(), QLineEdit::Password);
    d.visibilityToggle()->click();
    QCOMPARE(d.visibilityToggle()->toolTip(), QString("Hide"));
    QCOMPARE(d.passwordField()->echoMode(), QLineEdit::Normal);
    QCOMPARE(d.confirmField()->echoMode(), QLineEdit::Normal);
    d.visibilityToggle()->click();
    QCOMPARE(d.confirmField()->echoMode(), QLineEdit::Password);
  }
};

QTEST_MAIN(AccessPasswordDialogTest)
#include "access_password_dialog_test.moc"
