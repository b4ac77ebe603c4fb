#include "theme/app_style.h"

#include <QApplication>
#include <QHoverEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTimer>
#include <QToolButton>

namespace zelk::app {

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

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
  if (element == PE_FrameFocusRect && !(option->state & State_KeyboardFocusChange)) return;
  QProxyStyle::drawPrimitive(element, option, painter, widget);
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
