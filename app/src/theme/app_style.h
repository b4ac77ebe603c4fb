// AppStyle: the application's widget style. It is Fusion with two changes
// that make the pages behave as a person expects from a desktop program:
// focus is drawn only while it is moved with the keyboard (Tab, Backtab or a
// shortcut) and not after a mouse click, and a button whose menu has closed
// stops looking hovered once the pointer is elsewhere (the menu took the
// pointer's events, so the button never heard it leave).
//
// The style watches the application's mouse and key events (an event filter
// installed when it polishes the application); widgets that paint their own
// focus ask showsFocus().
//
// THREADING: GUI thread.
#pragma once

#include <QPoint>
#include <QProxyStyle>

namespace zelk::app {

class AppStyle : public QProxyStyle {
  Q_OBJECT
 public:
  AppStyle();

  // True when `w` has the focus and its window's focus was last moved with
  // the keyboard.
  static bool showsFocus(const QWidget* w);

  void polish(QApplication* app) override;
  void unpolish(QApplication* app) override;
  using QProxyStyle::polish;
  using QProxyStyle::unpolish;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void menuClosed(QObject* menu);

  QPoint lastPointer_;
};

}  // namespace zelk::app
