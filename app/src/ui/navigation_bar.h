// NavigationBar: the top-level destinations as a navigation rail (a column at
// the window's left) or a bottom navigation bar (a row), each destination an
// icon with its label under it. The selected one shows its icon filled, on a
// filled pill, with a stronger label; the others show theirs outlined. The
// focus ring is drawn only while the keyboard moves the focus.
//
// THREADING: GUI thread.
#pragma once

#include <QAbstractButton>
#include <QButtonGroup>
#include <QWidget>

namespace zelk::app {

class NavigationDestination : public QAbstractButton {
  Q_OBJECT
 public:
  NavigationDestination(const QString& icon, const QString& label, QWidget* parent);
  QString iconName() const { return icon_; }
  // The icon as drawn now: filled when selected, else outlined.
  QString drawnIcon() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString icon_;
};

class NavigationBar : public QWidget {
  Q_OBJECT
 public:
  // vertical: a rail; otherwise a bottom bar.
  NavigationBar(bool vertical, QWidget* parent = nullptr);
  void addDestination(const QString& icon, const QString& label);
  int count() const { return static_cast<int>(group_.buttons().size()); }
  NavigationDestination* destination(int index) const;
  int currentIndex() const { return group_.checkedId(); }
  void setCurrentIndex(int index);

 signals:
  void currentChanged(int index);

 private:
  bool vertical_;
  QButtonGroup group_;
};

}  // namespace zelk::app
