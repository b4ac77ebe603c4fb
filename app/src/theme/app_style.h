// AppStyle: the application's widget style. It is Fusion with changes that
// make the pages behave as a person expects from a desktop program: focus is
// drawn only while it is moved with the keyboard (Tab, Backtab or a
// shortcut) and not after a mouse click, and a button whose menu has closed
// stops looking hovered once the pointer is elsewhere (the menu took the
// pointer's events, so the button never heard it leave). Focus is a ring
// that can be seen on every control and every background, and a checkbox's
// box is drawn in the theme's colours (Fusion darkens the window colour for
// its border, which all but vanishes on a dark window).
//
// The style watches the application's mouse and key events (an event filter
// installed when it polishes the application); widgets that paint their own
// focus ask showsFocus().
//
// THREADING: GUI thread.
#pragma once

#include <QColor>
#include <QPoint>
#include <QProxyStyle>

#include <optional>

class QPainter;
class QRectF;

namespace zelk::app {

struct ColorScheme;

class AppStyle : public QProxyStyle {
  Q_OBJECT
 public:
  AppStyle();

  // True when `w` has the focus and its window's focus was last moved with
  // the keyboard.
  static bool showsFocus(const QWidget* w);

  // The keyboard focus ring, inside the edge of a control (a rounded
  // rectangle) filled with `fill`, or drawn on its surroundings without one:
  // an outer band that stands out from what surrounds the control and an
  // inner one that stands out from the fill. Widgets that paint themselves
  // draw their focus with it.
  static void paintFocusRing(QPainter* p, const QRectF& edge, qreal radius, const std::optional<QColor>& fill,
                             const ColorScheme& scheme);

  void polish(QApplication* app) override;
  void unpolish(QApplication* app) override;
  using QProxyStyle::polish;
  using QProxyStyle::unpolish;
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void menuClosed(QObject* menu);

  QPoint lastPointer_;
};

}  // namespace zelk::app
