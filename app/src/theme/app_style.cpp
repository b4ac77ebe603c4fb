#include "theme/app_style.h"

#include "theme/app_theme.h"
#include "theme/hct.h"

#include <QApplication>
#include <QCheckBox>
#include <QHoverEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTimer>
#include <QToolButton>

namespace zelk::app {
namespace {

constexpr int kCheckBoxSide = 18;

// Where a control's focus ring goes: the whole control for buttons, with
// the corners the style sheet gives it (Fusion's own rectangle hugs the
// text); round the box for checkboxes; the rectangle Qt asks for elsewhere
// (item views).
std::pair<QRectF, qreal> focusEdge(const QStyleOption* option, const QWidget* widget) {
  if (auto* b = qobject_cast<const QPushButton*>(widget)) {
    const QRectF r = b->rect();
    if (b->property("entry").toBool()) return {r, 0};
    if (b->property("textButton").toBool()) return {r, std::min<qreal>(kTextButtonRadius, r.height() / 2)};
    return {r, kButtonRadius};
  }
  if (qobject_cast<const QToolButton*>(widget)) {
    const QRectF r = widget->rect();
    return {r, std::min(r.width(), r.height()) / 2};
  }
  if (auto* c = qobject_cast<const QCheckBox*>(widget)) {
    QStyleOptionButton box;
    box.initFrom(c);
    return {c->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &box, c), 6};
  }
  return {option->rect, 2};
}

// The colour a button is filled with, from the style sheet; nothing for a
// control drawn on its surroundings.
std::optional<QColor> controlFill(const QStyleOption* option, const QWidget* widget) {
  if (qobject_cast<const QPushButton*>(widget)) {
    const QColor button = option->palette.color(QPalette::Button);
    if (button.alpha() == 255) return button;
  }
  return std::nullopt;
}

// The theme's colours. A control's own palette will not do: the style sheet
// gives a filled button's palette the button's fill as its window colour.
ColorScheme appScheme() { return AppTheme::schemeFor(QGuiApplication::palette()); }

void drawCheckBox(const QStyleOption* option, QPainter* p) {
  const ColorScheme s = appScheme();
  const bool enabled = option->state & QStyle::State_Enabled;
  const bool ticked = option->state & (QStyle::State_On | QStyle::State_NoChange);
  QColor box = ticked ? s.primary : s.outline;
  QColor mark = s.onPrimary;
  if (!enabled) {
    box.setAlphaF(0.38);
    mark = s.surface;
  }
  // An 18-pixel box at most, centred in the indicator's room, whose margin
  // holds the focus ring.
  const qreal side = std::min<qreal>(kCheckBoxSide, std::min(option->rect.width(), option->rect.height()));
  QRectF r(0, 0, side, side);
  r.moveCenter(QRectF(option->rect).center());
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (ticked) {
    p->setPen(Qt::NoPen);
    p->setBrush(box);
    p->drawRoundedRect(r, 2, 2);
    p->setPen(QPen(mark, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p->setBrush(Qt::NoBrush);
    const qreal u = side / kCheckBoxSide;
    const QPointF o = r.topLeft();
    if (option->state & QStyle::State_NoChange) {
      p->drawLine(o + QPointF(4 * u, 9 * u), o + QPointF(14 * u, 9 * u));
    } else {
      QPainterPath tick(o + QPointF(4 * u, 9.5 * u));
      tick.lineTo(o + QPointF(7.5 * u, 13 * u));
      tick.lineTo(o + QPointF(14 * u, 5.5 * u));
      p->drawPath(tick);
    }
  } else {
    // A 2-pixel border in the theme's outline colour, on whole pixels.
    p->setPen(QPen(box, 2));
    p->setBrush(Qt::NoBrush);
    p->drawRoundedRect(r.adjusted(1, 1, -1, -1), 2, 2);
  }
  p->restore();
}

}  // namespace

AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

bool AppStyle::showsFocus(const QWidget* w) {
  return w->hasFocus() && w->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void AppStyle::polish(QApplication* app) {
  QProxyStyle::polish(app);
  app->installEventFilter(this);
}

void AppStyle::unpolish(QApplication* app) {
  app->removeEventFilter(this);
  QProxyStyle::unpolish(app);
}

void AppStyle::paintFocusRing(QPainter* p, const QRectF& edge, qreal radius, const std::optional<QColor>& fill,
                              const ColorScheme& s) {
  // Each band is 2 pixels on whole pixels. The outer one is the text colour,
  // which stands out from the window and from the panels on it. The inner
  // one is a gap in the window colour, which keeps the ring off what the
  // control draws, unless the control's fill is too close to the window
  // colour; then it is the text colour.
  const QColor outer = s.onSurface;
  QColor inner = s.surface;
  if (fill && contrastRatio(s.surface.rgb(), fill->rgb()) < contrastRatio(s.onSurface.rgb(), fill->rgb()))
    inner = s.onSurface;
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setBrush(Qt::NoBrush);
  p->setPen(QPen(inner, 2));
  p->drawRoundedRect(edge.adjusted(3, 3, -3, -3), std::max<qreal>(radius - 3, 0), std::max<qreal>(radius - 3, 0));
  p->setPen(QPen(outer, 2));
  p->drawRoundedRect(edge.adjusted(1, 1, -1, -1), std::max<qreal>(radius - 1, 0), std::max<qreal>(radius - 1, 0));
  p->restore();
}

int AppStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  // Room for the checkbox and its focus ring round it.
  if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight) return kCheckBoxSide + 8;
  return QProxyStyle::pixelMetric(metric, option, widget);
}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
  switch (element) {
    case PE_FrameFocusRect: {
      if (!(option->state & State_KeyboardFocusChange)) return;
      const ColorScheme s = appScheme();
      const auto [edge, radius] = focusEdge(option, widget);
      paintFocusRing(painter, edge, radius, controlFill(option, widget), s);
      return;
    }
    case PE_IndicatorCheckBox:
      drawCheckBox(option, painter);
      return;
    default:
      QProxyStyle::drawPrimitive(element, option, painter, widget);
  }
}

bool AppStyle::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      // Qt marks a window when the keyboard moves its focus but never
      // unmarks it; a click ends keyboard navigation here.
      lastPointer_ = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
      auto* w = qobject_cast<QWidget*>(watched);
      for (QWidget* window : {w ? w->window() : nullptr, QApplication::activeWindow()}) {
        if (!window || !window->testAttribute(Qt::WA_KeyboardFocusChange)) continue;
        window->setAttribute(Qt::WA_KeyboardFocusChange, false);
        if (QWidget* f = window->focusWidget()) f->update();
      }
      break;
    }
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
      lastPointer_ = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
      break;
    case QEvent::Hide:
      if (qobject_cast<QMenu*>(watched)) {
        // After the menu's own clean-up, which redraws its button.
        QTimer::singleShot(0, this, [this, menu = QPointer<QObject>(watched)] {
          if (menu) menuClosed(menu);
        });
      }
      break;
    default:
      break;
  }
  return QProxyStyle::eventFilter(watched, event);
}

void AppStyle::menuClosed(QObject* menu) {
  auto* owner = qobject_cast<QWidget*>(menu->parent());
  if (!owner) return;
  for (QToolButton* b : owner->window()->findChildren<QToolButton*>()) {
    if (b->menu() != menu || !b->underMouse() || b->rect().contains(b->mapFromGlobal(lastPointer_))) continue;
    b->setAttribute(Qt::WA_UnderMouse, false);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(b, &leave);
    const QPointF outside(-1, -1);
    QHoverEvent hoverLeave(QEvent::HoverLeave, outside, QPointF(lastPointer_), outside);
    QCoreApplication::sendEvent(b, &hoverLeave);
    b->update();
  }
}

}  // namespace zelk::app
