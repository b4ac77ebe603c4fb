/*
 * Draws a spinning 270-degree arc, either as a widget whose own timer runs only while it is shown,
 * or as the icon of any button through spin and stop. Both paths render frames with picture at
 * twice the pixel density, advancing a phase in [0, 1) by kStep on each 40 ms tick.
 */
#include "widgets/progress_ring.h"

#include "theme/app_theme.h"

#include <QAbstractButton>
#include <QPainter>

#include <cmath>
#include <memory>

namespace zelk::app {
namespace {
constexpr int kFrameMs = 40;
// 40 / 1200 is 1/30 of a turn per frame, so one turn takes 30 frames.
constexpr double kStep = kFrameMs / 1200.0;  // one turn in 1.2 s
}  // namespace

ProgressRing::ProgressRing(int side, double stroke, QWidget* parent) : QWidget(parent), stroke_(stroke) {
  setObjectName(QStringLiteral("progressRing"));
  setFixedSize(side, side);
  timer_.setInterval(kFrameMs);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // fmod wraps the phase back into [0, 1).
    phase_ = std::fmod(phase_ + kStep, 1.0);
    update();
  });
}

QPixmap ProgressRing::picture(const QColor& color, int side, double stroke, double phase) {
  // Twice the size with a device pixel ratio of 2 gives side logical pixels with sharp edges on
  // high-density screens.
  QPixmap pm(side * 2, side * 2);
  pm.setDevicePixelRatio(2);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap));
  // Insets the arc by half the stroke plus one pixel so the round caps stay inside the pixmap.
  const double m = stroke / 2 + 1;
  // A 270-degree arc that turns; Qt counts angles in 1/16 degree, anticlockwise.
  p.drawArc(QRectF(m, m, side - 2 * m, side - 2 * m), int(-phase * 360 * 16), 270 * 16);
  return pm;
}

void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Uses width() as the side, which matches the height because the size is fixed square.
  p.drawPixmap(0, 0, picture(AppTheme::schemeFor(palette()).primary, width(), stroke_, phase_));
}

void ProgressRing::showEvent(QShowEvent* e) {
  timer_.start();
  QWidget::showEvent(e);
}

void ProgressRing::hideEvent(QHideEvent* e) {
  timer_.stop();
  QWidget::hideEvent(e);
}

void ProgressRing::spin(QAbstractButton* button, const QColor& color) {
  // Stopping first keeps repeated spin calls from stacking timers on one button.
  stop(button);
  auto* timer = new QTimer(button);
  timer->setObjectName(QStringLiteral("progressRingTimer"));
  timer->setInterval(kFrameMs);
  // Each spin gets its own phase, held inside the lambda, so buttons turn independently.
  auto phase = std::make_shared<double>(0);
  auto draw = [button, color, phase] {
    *phase = std::fmod(*phase + kStep, 1.0);
    button->setIcon(QIcon(picture(color, 18, 2, *phase)));
  };
  // The timer is a child of the button and the button is the connection's context, so both end
  // with the button.
  connect(timer, &QTimer::timeout, button, draw);
  draw();
  timer->start();
  button->setProperty("busy", true);
}

void ProgressRing::stop(QAbstractButton* button) {
  // Deleting the named direct child timer ends the animation. When no spin is running, findChild
  // returns null and the delete does nothing.
  delete button->findChild<QTimer*>(QStringLiteral("progressRingTimer"), Qt::FindDirectChildrenOnly);
  button->setProperty("busy", false);
}

}  // namespace zelk::app
