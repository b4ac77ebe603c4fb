// RootShell: the root page with the two top-level destinations, Home and
// Settings. Wide windows (760 px and more) show a navigation rail, narrow
// ones a bottom bar; both pages stay built, so each keeps its state while the
// other is shown.
//
// THREADING: GUI thread.
#pragma once

#include "service/remote_service.h"

#include "ui/navigation_bar.h"

#include <QLabel>
#include <QStackedWidget>
#include <QWidget>

#include <memory>

namespace zelk::app {

class AgentInstaller;
class AppState;

class RootShell : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWideFrom = 760;

  RootShell(RemoteService& service, bool realEngine, AppState& state, QWidget* parent = nullptr);
  ~RootShell() override;

  int selected() const { return selected_; }
  void select(int index);
  bool wide() const { return wide_; }
  QWidget* page(int index) const { return pages_->widget(index); }
  QString title() const { return title_->text(); }
  NavigationBar* rail() const { return rail_; }
  NavigationBar* bottomBar() const { return bottom_; }
  QLabel* appBarIcon() const { return appBarIcon_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void layoutFor(int width);

  std::unique_ptr<AgentInstaller> installer_;
  int selected_ = 0;
  bool wide_ = true;
  QLabel* appBarIcon_;
  QLabel* title_;
  NavigationBar* rail_;
  QWidget* divider_;
  QStackedWidget* pages_;
  NavigationBar* bottom_;
};

}  // namespace zelk::app
