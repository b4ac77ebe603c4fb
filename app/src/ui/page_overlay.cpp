/*
 * A child widget covers its window with one page until finish() is called. The constructor starts
 * a QPromise whose future is closed(). finish() hides the overlay, schedules its deletion and
 * completes the promise, and only the first call does this. An event filter on the window refits
 * the overlay on every resize.
 */
#include "ui/page_overlay.h"

#include <QEvent>
#include <QPromise>
#include <QVBoxLayout>

namespace zelk::app {

PageOverlay::PageOverlay(QWidget* window, QWidget* page) : QWidget(window) {
  setObjectName(QStringLiteral("pageOverlay"));
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(page);
  // The promise is stored as a shared_ptr<void> and cast back in finish().
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  closed_ = promise->future();
  promise_ = promise;
  window->installEventFilter(this);
  setGeometry(window->rect());
  show();
  raise();
  page->setFocus();
}

PageOverlay* PageOverlay::push(QWidget* from, QWidget* page) { return new PageOverlay(from->window(), page); }

void PageOverlay::finish() {
  auto promise = std::static_pointer_cast<QPromise<void>>(promise_);
  // Once the future has finished, later calls return here.
  if (closed_.isFinished()) return;
  hide();
  deleteLater();
  promise->finish();
}

bool PageOverlay::eventFilter(QObject* watched, QEvent* e) {
  // Returns false, so the window still handles its own resize.
  if (watched == parent() && e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return false;
}

}  // namespace zelk::app
