/*
 * Checks StatusDot's colour for each state and samples its rendered pixels. A point 7 px right of
 * the centre lies outside the circle's 5 px radius but inside the 11 px glow, so it is coloured
 * only while the dot glows.
 */
#include "widgets/status_dot.h"

#include "theme/app_theme.h"

#include <QTest>

using namespace zelk::app;

namespace {
// The dot alone on a transparent image.
QImage paint(StatusDot& dot) {
  QImage img(dot.size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  // The image is transparent before rendering, so only pixels the dot paints get any alpha.
  dot.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  return img;
}
}  // namespace

class StatusDotTest : public QObject {
  Q_OBJECT
 private slots:
  void colours_and_glow() {
    StatusDot dot(true, true, 10);
    QCOMPARE(dot.color(), QColor::fromRgba(0xFFFFB300));
    QVERIFY(dot.glows());
    // The glow shows outside the circle itself.
    const QImage amber = paint(dot);
    QVERIFY(qAlpha(amber.pixel(amber.width() / 2 + 7, amber.height() / 2)) > 0);

    dot.setState(true, false);
    QCOMPARE(dot.color(), QColor::fromRgba(0xFF22C55E));

    dot.setState(false, true);
    // The test expects the light outline, which color() picks when the palette's window colour has
    // a lightness of 128 or more.
    QCOMPARE(dot.color(), AppTheme::light().scheme.outline);
    QVERIFY(!dot.glows());
    const QImage off = paint(dot);
    // Off means no glow, so the sample point outside the circle stays fully transparent.
    QCOMPARE(qAlpha(off.pixel(off.width() / 2 + 7, off.height() / 2)), 0);
    QCOMPARE(QColor::fromRgba(off.pixel(off.width() / 2, off.height() / 2)), AppTheme::light().scheme.outline);
  }
};

QTEST_MAIN(StatusDotTest)
#include "status_dot_test.moc"
