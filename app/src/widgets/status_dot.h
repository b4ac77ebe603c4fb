// StatusDot: a small filled circle that shows a state: green when on, amber
// when on with a warning (both with a soft glow), the outline colour when off.
//
// THREADING: GUI thread.
#pragma once

#include <QColor>
#include <QWidget>

namespace zelk::app {

class StatusDot : public QWidget {
  Q_OBJECT
 public:
  static constexpr QRgb kGreen = 0xFF22C55E;
  static constexpr QRgb kAmber = 0xFFFFB300;

  StatusDot(bool on, bool warn, double size, QWidget* parent = nullptr);

  void setState(bool on, bool warn);
  bool on() const { return on_; }
  bool warn() const { return warn_; }
  QColor color() const;
  bool glows() const { return on_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool on_;
  bool warn_;
  double size_;
};

}  // namespace zelk::app
