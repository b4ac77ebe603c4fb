/*
 * Paints a state dot in a widget whose size is fixed to sizeHint. That size adds kBlur on each
 * side so the glow fits inside. color() picks the fill from on_ and warn_, and paintEvent draws
 * the glow only while the dot is on. setState repaints only when something changes.
 */
#include "widgets/status_dot.h"

#include "theme/app_theme.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace zelk::app {
namespace {
constexpr int kBlur = 6;
}

StatusDot::StatusDot(bool on, bool warn, double size, QWidget* parent)
    : QWidget(parent), on_(on), warn_(warn), size_(size) {
  setFixedSize(sizeHint());
}

void StatusDot::setState(bool on, bool warn) {
  if (on == on_ && warn == warn_) return;
  on_ = on;
  warn_ = warn;
  update();
}

QColor StatusDot::color() const {
  if (!on_) {
    // When the dot is off, the outline colour comes from the dark or light theme, chosen by
    // whether the palette's window lightness is below 128.
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    return dark ? AppTheme::dark().scheme.outline : AppTheme::light().scheme.outline;
  }
  return QColor::fromRgba(warn_ ? kAmber : kGreen);
}

QSize StatusDot::sizeHint() const {
  // A dot of size 10 gives a widget side of 10 + 2 × 6 = 22.
  const int side = static_cast<int>(std::ceil(size_)) + 2 * kBlur;
  return {side, side};
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QPointF c(width() / 2.0, height() / 2.0);
  const QColor col = color();
  if (glows()) {
    // The glow: the colour at half opacity fading out over the blur radius.
    QRadialGradient g(c, size_ / 2 + kBlur);
    QColor inner = col;
    inner.setAlphaF(0.5);
    QColor outer = col;
    outer.setAlphaF(0);
    // For size 10 this stop is at 5 / 11 ≈ 0.45, so the glow is half opaque at the dot's edge and
    // fades to clear at radius 11.
    g.setColorAt(size_ / 2 / (size_ / 2 + kBlur), inner);
    g.setColorAt(1, outer);
    p.setBrush(g);
    p.drawEllipse(c, size_ / 2 + kBlur, size_ / 2 + kBlur);
  }
  // The solid circle is drawn after the glow, so it covers the glow's inner part.
  p.setBrush(col);
  p.drawEllipse(c, size_ / 2, size_ / 2);
}

}  // namespace zelk::app
