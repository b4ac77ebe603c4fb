// ProgressRing: the indeterminate circular progress indicator (an arc that
// turns), as a widget of its own or as the turning icon of a button while it
// waits.
//
// THREADING: GUI thread.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

class QAbstractButton;

namespace zelk::app {

class ProgressRing : public QWidget {
  Q_OBJECT
 public:
  // `side` in pixels, `stroke` the line width; the colour is the scheme's primary.
  explicit ProgressRing(int side, double stroke, QWidget* parent = nullptr);
  // One picture of the ring at turn `phase` (0 to 1).
  static QPixmap picture(const QColor& color, int side, double stroke, double phase);
  // Makes `button`'s icon a turning ring until stop is called (or the button goes).
  static void spin(QAbstractButton* button, const QColor& color);
  static void stop(QAbstractButton* button);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  double stroke_;
  double phase_ = 0;
  QTimer timer_;
};

}  // namespace zelk::app
