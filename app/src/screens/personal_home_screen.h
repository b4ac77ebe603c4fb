// PersonalHomeScreen: the Home page. It lays out the This PC and My PCs
// panels side by side from 760 px of width and one above the other below
// that; the panels are moved, never rebuilt, so each keeps its state.
//
// THREADING: GUI thread.
#pragma once

#include "service/remote_service.h"

#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>

namespace zelk::app {

class AppState;

class PersonalHomeScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSideBySideFrom = 760;

  PersonalHomeScreen(RemoteService& service, AppState& state, QWidget* parent = nullptr);

  bool sideBySide() const { return sideBySide_; }
  QWidget* thisPcPanel() const { return thisPc_; }
  QWidget* myPcsPanel() const { return myPcs_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void arrange(int width);

  RemoteService& service_;
  QWidget* thisPc_;
  QWidget* myPcs_;
  QStackedWidget* views_;
  QVBoxLayout* leftColumn_;
  QVBoxLayout* rightColumn_;
  QVBoxLayout* stack_;
  bool sideBySide_ = false;
  bool arranged_ = false;
};

}  // namespace zelk::app
