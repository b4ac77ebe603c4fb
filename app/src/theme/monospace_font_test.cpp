/*
 * Checks monospaceFont(preferred) in both of its outcomes. A proportional font is replaced by
 * another family at the same point size, and the process-wide choice passes the advance check and
 * comes back unchanged at another size. A font passes when the empty result of unevenAdvances
 * shows one advance for every character of kMonospaceCharacters.
 */
#include "theme/monospace_font.h"

#include "legibility.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QTest>

using namespace zelk::app;
using zelk::app::testing::unevenAdvances;

class MonospaceFontTest : public QObject {
  Q_OBJECT
 private slots:
  // The application's font stands in for a "monospace" that resolves to a
  // proportional family: another family takes its place, at its size.
  void a_font_with_uneven_advances_gives_way() {
    QFont proportional = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    proportional.setPointSize(17);
    // When the general font already passes, nothing forces a substitute, so the replacement case
    // cannot be shown.
    if (unevenAdvances(proportional, kMonospaceCharacters).isEmpty())
      QSKIP("the general font already has one advance for these characters");
    const QFont chosen = monospaceFont(proportional);
    QVERIFY2(unevenAdvances(chosen, kMonospaceCharacters).isEmpty(),
             qPrintable(QFontInfo(chosen).family() + ": " + unevenAdvances(chosen, kMonospaceCharacters)));
    // Compares the resolved families through QFontInfo, since those are what get drawn.
    QVERIFY(QFontInfo(chosen).family() != QFontInfo(proportional).family());
    // Only the families are changed on the copy of `preferred`, so the size of 17 points carries
    // over.
    QCOMPARE(chosen.pointSize(), 17);
  }

  void a_font_with_one_advance_is_kept() {
    const QFont chosen = monospaceFont();
    QVERIFY2(unevenAdvances(chosen, kMonospaceCharacters).isEmpty(),
             qPrintable(QFontInfo(chosen).family() + ": " + unevenAdvances(chosen, kMonospaceCharacters)));
    QFont bigger = chosen;
    bigger.setPointSize(31);
    // A passing font takes the first branch of monospaceFont(preferred) and comes back equal to
    // itself.
    QCOMPARE(monospaceFont(bigger), bigger);
  }
};

QTEST_MAIN(MonospaceFontTest)
#include "monospace_font_test.moc"
