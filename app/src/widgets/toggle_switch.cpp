/*
 * Paints a checkable button as a rounded track with a round thumb, coloured from the scheme that
 * matches the widget's palette, and adds a focus ring when AppStyle says focus should show.
 */
#include "widgets/toggle_switch.h"

#include "theme/app_style.h"
#include "theme/app_theme.h"

#include <QPainter>

namespace zelk::app {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const { return {56, 36}; }

void ToggleSwitch::paintEvent(QPaintEvent*) {
  const ColorScheme s = AppTheme::schemeFor(palette());
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track(2, 2, 52, 32);
  const bool on = isChecked();
  QColor trackFill = on ? s.primary : s.surfaceVariant;
  QColor thumb = on ? s.onPrimary : s.outline;
  QColor border = on ? s.primary : s.outline;
  if (!isEnabled()) {
    trackFill.setAlphaF(0.38);
    thumb.setAlphaF(0.38);
    border.setAlphaF(0.38);
  }
  p.setPen(QPen(border, 2));
  p.setBrush(trackFill);
  p.drawRoundedRect(track.adjusted(1, 1, -1, -1), 15, 15);
  // The thumb grows from radius 8 to 12 when on and sits 16 px inside the track's end: x = 54 - 16
  // = 38 when on, 2 + 16 = 18 when off, at y 18.
  const double r = on ? 12 : 8;
  const QPointF c(on ? track.right() - 16 : track.left() + 16, track.center().y());
  p.setPen(Qt::NoPen);
  p.setBrush(thumb);
  p.drawEllipse(c, r, r);
  if (AppStyle::showsFocus(this)) AppStyle::paintFocusRing(&p, rect(), 18, on ? s.primary : s.surfaceVariant, s);
}

}  // namespace zelk::app
