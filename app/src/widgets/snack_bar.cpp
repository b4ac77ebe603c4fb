/*
 * Shows one short message per window in a label that is a child of that window. show() looks for a
 * direct child named "snackBar", creates one if there is none, sets its text, raises its
 * generation count, places it and schedules a hide. The hide only takes effect if no later show
 * has happened. The constructor's event filter on the window moves the bar whenever the window is
 * resized. current() reports the text only while the bar is visible.
 */
#include "widgets/snack_bar.h"

#include <QEvent>
#include <QTimer>

namespace zelk::app {

SnackBar::SnackBar(QWidget* window) : QLabel(window) {
  setObjectName(QStringLiteral("snackBar"));
  setWordWrap(true);
  setMargin(12);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, p.color(QPalette::ToolTipBase));
  p.setColor(QPalette::WindowText, p.color(QPalette::ToolTipText));
  setPalette(p);
  // Lets eventFilter see the window's resize events so place() can run again.
  window->installEventFilter(this);
  hide();
}

void SnackBar::show(QWidget* from, const QString& text, std::chrono::milliseconds duration) {
  if (!from) return;
  QWidget* window = from->window();
  auto* bar = window->findChild<SnackBar*>(QStringLiteral("snackBar"), Qt::FindDirectChildrenOnly);
  if (!bar) bar = new SnackBar(window);
  bar->setText(text);
  bar->duration_ = duration;
  // If A is shown at generation 1 for 4 s and B is shown 1 s later at generation 2, A's timer
  // fires, finds 2 ≠ 1, and leaves B up.
  const int generation = ++bar->generation_;
  bar->place();
  // This is qualified because the static show declared in the class hides QWidget::show.
  bar->QLabel::show();
  bar->raise();
  QTimer::singleShot(duration, bar, [bar, generation] {
    if (bar->generation_ == generation) bar->hide();
  });
}

QString SnackBar::current(QWidget* from) {
  if (!from) return {};
  auto* bar = from->window()->findChild<SnackBar*>(QStringLiteral("snackBar"), Qt::FindDirectChildrenOnly);
  return bar && !bar->isHidden() ? bar->text() : QString();
}

bool SnackBar::eventFilter(QObject* watched, QEvent* e) {
  if (watched == parent() && e->type() == QEvent::Resize) place();
  return false;
}

void SnackBar::place() {
  auto* window = parentWidget();
  // A 400 px window gives a width of 368, and a 1000 px window gives 560; the width is never less
  // than 100.
  const int w = std::min(560, window->width() - 32);
  setFixedWidth(std::max(w, 100));
  adjustSize();
  // Above the bottom navigation bar when the window shows one.
  int bottom = window->height();
  if (auto* nav = window->findChild<QWidget*>(QStringLiteral("bottomNavigation")); nav && nav->isVisible())
    bottom = nav->mapTo(window, QPoint(0, 0)).y();
  // The bar is centred horizontally, 16 px above the window bottom or above the top of a visible
  // bottom navigation bar.
  move((window->width() - width()) / 2, bottom - height() - 16);
}

}  // namespace zelk::app
