/*
 * Drives the access password dialog through Qt Test. It types into and submits the two fields,
 * then checks which error labels show and with what text, and whether the dialog accepts. It also
 * checks how the asynchronous entry point answers: the typed text untrimmed, or nothing on reject.
 * The remaining checks cover the window titles of the two modes, keyboard focus order and the
 * echo-mode toggle. Dialogs made through showAccessPasswordDialog are found afterwards with
 * findChild on a shown parent, because the returned value is only awaited here.
 */
#include "widgets/access_password_dialog.h"

#include "test_await.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

using namespace zelk::app;
using zelk::app::testing::await;

class AccessPasswordDialogTest : public QObject {
  Q_OBJECT
 private slots:
  void validates_on_submit_only() {
    // One table row: the texts typed into both fields, the text expected on each error label after
    // submit (empty meaning the label is hidden), and whether the dialog should end accepted.
    struct Case {
      const char* password;
      const char* confirm;
      const char* passwordError;
      const char* confirmError;
      bool accepted;
    };
    // Rows cover a 7-character password, exactly 8 matching characters, both fields empty (the
    // length error alone, no mismatch error), and 8 characters differing in the last digit, which
    // reports only the mismatch.
    const Case cases[] = {
        {"1234567", "1234567", "Use at least 8 characters.", "", false},
        {"12345678", "12345678", "", "", true},
        {"", "", "Use at least 8 characters.", "", false},
        {"12345678", "12345679", "", "The passwords don't match.", false},
    };
    for (const Case& c : cases) {
      // A fresh dialog per row, so no error label, text or result carries over from the previous
      // case.
      AccessPasswordDialog d(nullptr, false);
      d.show();
      QTest::keyClicks(d.passwordField(), c.password);
      QTest::keyClicks(d.confirmField(), c.confirm);
      // Nothing is checked while typing.
      QVERIFY(d.passwordError()->isHidden());
      QVERIFY(d.confirmError()->isHidden());
      // Return in the confirm field is the submit path under test; only after it may the labels
      // appear.
      QTest::keyClick(d.confirmField(), Qt::Key_Return);
      // A hidden label compares as an empty string, so an empty expected text means the label must
      // be hidden rather than showing blank text.
      QCOMPARE(d.passwordError()->isHidden() ? QString() : d.passwordError()->text(), QString(c.passwordError));
      QCOMPARE(d.confirmError()->isHidden() ? QString() : d.confirmError()->text(), QString(c.confirmError));
      QCOMPARE(d.result() == QDialog::Accepted, c.accepted);
      // An accepted dialog hides itself; a failed submit leaves it open for correction.
      QCOMPARE(d.isVisible(), !c.accepted);
    }
  }

  void buttons_stay_inside_once_both_errors_show() {
    // Shown through the caller's entry point, with the size it opens at.
    QWidget parent;
    parent.show();
    auto answer = showAccessPasswordDialog(&parent);
    auto* d = parent.findChild<AccessPasswordDialog*>();
    QVERIFY(d);
    // Geometry means something only once the window is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(d));
    d->passwordField()->setText("short");
    d->confirmField()->setText("other");
    d->submit();
    QVERIFY(!d->passwordError()->isHidden() && !d->confirmError()->isHidden());
    // Lets the layout react to the newly shown labels before the button position is read.
    QCoreApplication::processEvents();
    auto* save = d->findChild<QPushButton*>("saveButton");
    QVERIFY(save);
    // Mapped into dialog coordinates so it compares against d->rect(), which starts at 0,0.
    const QRect onDialog(save->mapTo(d, QPoint(0, 0)), save->size());
    QVERIFY2(d->rect().contains(onDialog), qPrintable(QString("Save at %1,%2 %3x%4 in a dialog of %5x%6")
                                                          .arg(onDialog.x()).arg(onDialog.y()).arg(onDialog.width())
                                                          .arg(onDialog.height()).arg(d->width()).arg(d->height())));
    d->reject();
    // Rejecting resolves the pending answer to std::nullopt, which await returns.
    QCOMPARE(await(answer), std::nullopt);
  }

  void answers_the_password_as_typed_or_nothing() {
    QWidget parent;
    parent.show();
    // Passing true opens the change mode, which the title check below confirms.
    auto saved = showAccessPasswordDialog(&parent, true);
    auto* d = parent.findChild<AccessPasswordDialog*>();
    QVERIFY(d);
    QCOMPARE(d->windowTitle(), QString("Change access password"));
    d->passwordField()->setText("  spaced pw  ");
    d->confirmField()->setText("  spaced pw  ");
    d->submit();
    // Leading and trailing spaces survive: the answer is the text exactly as typed.
    QCOMPARE(await(saved), std::optional<QString>("  spaced pw  "));

    // Flushes deferred deletions so the finished dialog is gone and findChild below cannot return
    // it instead of the new one.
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
    // The keyboard's path: the field, its eye, the second field.
    d.show();
    QApplication::setActiveWindow(&d);
    QVERIFY(QTest::qWaitForWindowActive(&d));
    d.passwordField()->setFocus();
    // Tab from the first field lands on the eye toggle before the second field.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.visibilityToggle()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.confirmField()));
    QCOMPARE(d.visibilityToggle()->toolTip(), QString("Show"));
    QCOMPARE(d.passwordField()->echoMode(), QLineEdit::Password);
    // One toggle governs both fields: its tooltip names the next action and both echo modes flip
    // together.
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
