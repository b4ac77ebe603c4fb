// SessionScreen: the page of one open viewer session: the remote screen, a
// toolbar with Disconnect and a status bar with the link's figures. It owns
// the session from the moment it is shown and ends it when it goes away; it
// emits `closing` once, with the end reason when the session ended by itself
// (empty when the user disconnected).
//
// THREADING: GUI thread.
#pragma once

#include "service/remote_service.h"

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <optional>

namespace zelk::app {

class RemoteVideoView;

class SessionScreen : public QWidget {
  Q_OBJECT
 public:
  explicit SessionScreen(SessionPtr session, QWidget* parent = nullptr);
  ~SessionScreen() override;

  QString title() const { return title_->text(); }
  QString statusText() const;
  QPushButton* disconnectButton() const { return disconnect_; }
  RemoteVideoView* view() const { return view_; }

 signals:
  void closing(const QString& reason);

 private:
  void redraw();

  SessionPtr session_;
  std::optional<SessionStats> stats_;
  bool leaving_ = false;
  Subscription statsSub_;
  QLabel* title_;
  QPushButton* disconnect_;
  RemoteVideoView* view_;
  QLabel* fps_;
  QLabel* rtt_;
  QLabel* kbps_;
  QLabel* link_;
  QLabel* quality_;
};

}  // namespace zelk::app
