// ToggleSwitch: an on/off switch in the Material look (a rounded track with
// a sliding thumb), checkable like a check box and reached by the keyboard.
// Its colours come from the scheme of the palette it is shown with.
//
// THREADING: GUI thread.
#pragma once

#include <QAbstractButton>

namespace zelk::app {

class ToggleSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace zelk::app
