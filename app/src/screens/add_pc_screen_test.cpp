/*
 * Tests the PC-pairing page: the PC-ID and pairing-code validators, the checks shown when Pair is
 * pressed, the busy state while a pairing runs, the message for a refused code, and the success
 * path. On success a fingerprint note must be accepted before the page answers true and the PC
 * appears in the service's list. A StagedService with a short pairing delay lets each QTRY wait
 * end quickly.
 */
#include "screens/add_pc_screen.h"

#include "staged_service.h"
#include "test_await.h"

#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

using namespace zelk::app;
using namespace std::chrono_literals;
using zelk::app::testing::StagedService;

namespace {

// Pairing takes 30 ms: long enough that the page is still busy right after the click, short enough
// for QTRY's polling to see it finish.
MockTimings quick() {
  MockTimings t;
  t.pair = 30ms;
  return t;
}

}  // namespace

class AddPcScreenTest : public QObject {
  Q_OBJECT
 private slots:
  void validators() {
    QCOMPARE(validatePcId("729 340 231"), std::nullopt);
    QCOMPARE(validatePcId(" 729340231\t"), std::nullopt);
    // Eight digits, ten digits, a letter, an empty string and dashes all get the same wording;
    // spaces inside or around nine digits are accepted, as the two cases above show.
    for (const char* bad : {"72934023", "7293402311", "72934023a", "", "729-340-231"})
      QCOMPARE(validatePcId(bad), std::optional<QString>("Enter the 9-digit PC ID."));
    // Nine non-ASCII digits are refused, so only ASCII digits count.
    QCOMPARE(validatePcId(QString::fromUtf8("٧٢٩٣٤٠٢٣١")), std::optional<QString>("Enter the 9-digit PC ID."));
    QCOMPARE(validatePairingCode("4821 0937"), std::nullopt);
    QCOMPARE(validatePairingCode("4821093"), std::optional<QString>("Enter the 8-digit pairing code."));
  }

  void validates_on_submit_and_shows_failures() {
    StagedService service(quick());
    AddPcScreen page(service);
    page.show();
    QCOMPARE(page.nameField()->text(), QString("My PC"));
    page.idField()->setText("12345678");
    // A name of spaces only counts as missing and gets "Enter a name.".
    page.nameField()->setText("   ");
    QVERIFY(page.idError()->isHidden());
    // The code is still empty, so all three errors show at once and no pairing starts, which is
    // why busy stays false.
    page.pairButton()->click();
    QCOMPARE(page.idError()->text(), QString("Enter the 9-digit PC ID."));
    QCOMPARE(page.codeError()->text(), QString("Enter the 8-digit pairing code."));
    QCOMPARE(page.nameError()->text(), QString("Enter a name."));
    QVERIFY(!page.busy());

    // A wrong code: busy while it runs, then the pairing wording above the button.
    page.idField()->setText("123 456 789");
    // The staged service refuses this code; the test expects "Wrong pairing code." once pairing
    // ends.
    page.codeField()->setText("0000 0000");
    page.nameField()->setText(" Office ");
    page.pairButton()->click();
    QVERIFY(page.idError()->isHidden() && page.codeError()->isHidden() && page.nameError()->isHidden());
    QVERIFY(page.busy());
    QCOMPARE(page.pairButton()->text(), QString::fromUtf8("Pairing…"));
    QVERIFY(!page.pairButton()->isEnabled());
    // A turning ring in place of the icon while it waits.
    QVERIFY(page.pairButton()->property("busy").toBool());
    // Polls until the 30 ms staged pairing answers.
    QTRY_VERIFY(!page.busy());
    QVERIFY(!page.pairButton()->property("busy").toBool());
    QCOMPARE(page.errorText()->text(), QString("Wrong pairing code."));
    QVERIFY(page.pairButton()->isEnabled());
    // A failed pairing keeps the entered code, so the user can correct it rather than retype it.
    QCOMPARE(page.codeField()->text(), QString("0000 0000"));
  }

  void success_shows_the_fingerprint_then_answers_true() {
    StagedService service(quick());
    QWidget window;
    // The page is parented to a window so that the note it opens can be found with
    // window.findChild.
    auto* page = new AddPcScreen(service, &window);
    window.show();
    QSignalSpy answered(page, &AddPcScreen::answered);
    page->idField()->setText("123 456 789");
    page->codeField()->setText("6091 7250");  // the demonstration PC's code
    page->nameField()->setText(" Office ");
    page->pairButton()->click();
    QMessageBox* note = nullptr;
    QTRY_VERIFY((note = window.findChild<QMessageBox*>("pairedNote")) != nullptr);
    QVERIFY(note->text().startsWith("Paired with Office. Fingerprint: "));
    QVERIFY(note->text().endsWith(". It should match the fingerprint shown on the PC."));
    // Nothing is answered while the fingerprint note is still open.
    QCOMPARE(answered.size(), 0);
    note->accept();
    QTRY_COMPARE(answered.size(), 1);
    QCOMPARE(answered.first().first().toBool(), true);
    const auto pcs = zelk::app::testing::await(service.myPcs());
    QCOMPARE(pcs.size(), 1);
    QCOMPARE(pcs.first().name, QString("Office"));
    // The stored entry has the trimmed name and the ID with its spaces removed: " Office " becomes
    // "Office" and "123 456 789" becomes "123456789".
    QCOMPARE(pcs.first().id, QString("123456789"));
  }
};

QTEST_MAIN(AddPcScreenTest)
#include "add_pc_screen_test.moc"
