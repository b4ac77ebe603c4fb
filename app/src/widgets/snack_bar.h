// Snack bars: one short message at the bottom of a window that hides itself
// after a while; a newer message replaces the one shown.
//
// THREADING: GUI thread.
#pragma once

#include <QLabel>
#include <QString>

#include <chrono>

namespace zelk::app {

class SnackBar : public QLabel {
  Q_OBJECT
 public:
  static void show(QWidget* from, const QString& text, std::chrono::milliseconds duration = std::chrono::seconds(4));
  // The message shown in from's window now, empty when none.
  static QString current(QWidget* from);
  std::chrono::milliseconds duration() const { return duration_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  explicit SnackBar(QWidget* window);
  void place();

  int generation_ = 0;
  std::chrono::milliseconds duration_{};
};

}  // namespace zelk::app
