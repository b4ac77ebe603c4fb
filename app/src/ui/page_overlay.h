// PageOverlay: shows a page over the whole window (above the root shell)
// until the page is finished, then removes it. Pages below keep their state.
//
// THREADING: GUI thread.
#pragma once

#include <QFuture>
#include <QWidget>

namespace zelk::app {

class PageOverlay : public QWidget {
  Q_OBJECT
 public:
  // Takes the page; the future completes after finish().
  static PageOverlay* push(QWidget* from, QWidget* page);
  QFuture<void> closed() const { return closed_; }
  void finish();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  PageOverlay(QWidget* window, QWidget* page);
  QFuture<void> closed_;
  std::shared_ptr<void> promise_;
};

}  // namespace zelk::app
