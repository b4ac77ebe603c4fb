/*
 * Each NavigationDestination is a checkable button that paints itself: a pill, its icon filled or
 * outlined, its label, and a ring when the keyboard holds the focus. NavigationBar stacks them in
 * a box layout and joins them in an exclusive QButtonGroup whose ids follow the order they were
 * added in. Clicks come back out as currentChanged, and setCurrentIndex emits the same signal for
 * selections made in code.
 */
#include "ui/navigation_bar.h"

#include "theme/app_style.h"
#include "theme/app_theme.h"
#include "theme/icons.h"

#include <QBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace zelk::app {

NavigationDestination::NavigationDestination(const QString& icon, const QString& label, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
  setText(label);
  setAccessibleName(label);
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  // Buttons keep their icon name in "iconName", since QAbstractButton has an "icon" property of
  // its own.
  setProperty("iconName", icon);
}

// The rail is 96 wide with 8-pixel side margins, which leaves exactly these 80 pixels.
QSize NavigationDestination::sizeHint() const { return {80, 64}; }

QString NavigationDestination::drawnIcon() const {
  // For example, "home" is drawn as "home" while selected and as "home_outlined" otherwise.
  return isChecked() ? icon_ : icon_ + QStringLiteral("_outlined");
}

void NavigationDestination::paintEvent(QPaintEvent*) {
  const ColorScheme s = AppTheme::schemeFor(palette());
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool on = isChecked();
  // The pill is 56 by 32, centred, 6 pixels from the top. Its centre is at y 22, so the 24-pixel
  // icon below starts at y 10.
  const QRectF pill(width() / 2.0 - 28, 6, 56, 32);
  // A selected destination gets the secondary-container fill, and a hovered one that is not
  // selected gets surfaceVariant.
  if (on || underMouse()) {
    QColor fill = on ? s.secondaryContainer : s.surfaceVariant;
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(pill, 16, 16);
  }
  const QColor ink = on ? s.onSecondaryContainer : s.onSurfaceVariant;
  p.drawPixmap(QPointF(pill.center().x() - 12, pill.center().y() - 12), iconPixmap(drawnIcon(), ink, 24));
  QFont f = font();
  f.setPointSizeF(f.pointSizeF() * 0.9);
  f.setWeight(on ? QFont::Bold : QFont::Medium);
  p.setFont(f);
  p.setPen(on ? s.onSurface : s.onSurfaceVariant);
  p.drawText(QRectF(0, pill.bottom() + 2, width(), height() - pill.bottom() - 2), Qt::AlignHCenter | Qt::AlignTop, text());
  // Radius 19 is the pill's 16 plus the 3-pixel outset, so the ring stays parallel to the pill.
  if (AppStyle::showsFocus(this)) {
    p.setPen(QPen(s.primary, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(pill.adjusted(-3, -3, 3, 3), 19, 19);
  }
}

NavigationBar::NavigationBar(bool vertical, QWidget* parent) : QWidget(parent), vertical_(vertical) {
  setObjectName(vertical ? QStringLiteral("navigationRail") : QStringLiteral("bottomNavigation"));
  setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QBoxLayout(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, this);
  layout->setContentsMargins(vertical ? 8 : 0, vertical ? 12 : 4, vertical ? 8 : 0, 4);
  layout->setSpacing(vertical ? 12 : 0);
  if (vertical) {
    setFixedWidth(96);
    layout->setAlignment(Qt::AlignTop);
  } else {
    setFixedHeight(72);
  }
  // idClicked fires only on user clicks, and its id is forwarded as the index.
  group_.setExclusive(true);
  connect(&group_, &QButtonGroup::idClicked, this, [this](int id) { emit currentChanged(id); });
}

void NavigationBar::addDestination(const QString& icon, const QString& label) {
  auto* d = new NavigationDestination(icon, label, this);
  if (!vertical_) d->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The id is the count before adding, so ids run 0, 1, … in add order. destination(index) and
  // currentIndex rely on this.
  group_.addButton(d, count());
  layout()->addWidget(d);
}

NavigationDestination* NavigationBar::destination(int index) const {
  return static_cast<NavigationDestination*>(group_.button(index));
}

void NavigationBar::setCurrentIndex(int index) {
  auto* d = destination(index);
  // An unknown index or an already selected one does nothing and emits nothing. setChecked does
  // not raise idClicked, so the signal is emitted by hand.
  if (!d || d->isChecked()) return;
  d->setChecked(true);
  emit currentChanged(index);
}

}  // namespace zelk::app
