// SessionScreen: the page of one open viewer session: a toolbar (monitor,
// quality and reboot menus, chat, Disconnect), the remote screen, the chat
// panel beside the picture on wide windows or in a drawer from the right on
// narrow ones, and a status bar with the link's figures. It owns the session
// from the moment it is shown and ends it when it goes away; it emits
// `closing` once, with the end reason when the session ended by itself (empty
// when the user disconnected). Switching layouts moves the same widgets, so
// typed text and menu choices stay; the chat lines live in the session.
//
// THREADING: GUI thread.
#pragma once

#include "service/remote_service.h"
#include "widgets/chat_panel.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <optional>

class QActionGroup;
class QMenu;

namespace zelk::app {

class RemoteVideoView;

class SessionScreen : public QWidget {
  Q_OBJECT
 public:
  // Where the chat panel lives: beside the picture from this width on.
  static constexpr int kSidePanelFrom = 720;
  // The Disconnect control is a labelled button from this width on.
  static constexpr int kLabelledDisconnectFrom = 600;

  explicit SessionScreen(SessionPtr session, ChatPanel::FilePicker picker = {}, QWidget* parent = nullptr);
  ~SessionScreen() override;

  QString title() const { return titleText_; }
  QString statusText() const;
  QString linkIcon() const;
  QPushButton* disconnectButton() const { return disconnect_; }
  QToolButton* disconnectIconButton() const { return disconnectIcon_; }
  QToolButton* chatButton() const { return chat_; }
  QMenu* monitorMenu() const;
  QMenu* qualityMenu() const;
  QMenu* rebootMenu() const;
  RemoteVideoView* view() const { return view_; }
  ChatPanel* chatPanel() const { return panel_; }
  bool chatVisible() const { return chatVisible_; }
  bool sidePanelShown() const;
  bool drawerOpen() const { return drawerOpen_; }

  // The chat panel's send-file callback.
  void sendFile(const QString& path);

 signals:
  void closing(const QString& reason);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QWidget* buildToolbar();
  QWidget* buildStatusBar();
  QToolButton* menuButton(const QString& name, const QString& tip, const QString& icon, QMenu* menu);
  void setMonitor(int index);
  void setQuality(QualityPreset preset);
  void reboot(bool safeMode);
  void toggleChat();
  void hideChat();
  void arrange();
  void openDrawer(bool open);
  void placeDrawer();
  void redraw();
  void elideTitle();

  SessionPtr session_;
  QualityPreset quality_ = QualityPreset::balanced;
  int monitor_ = 0;
  bool chatVisible_ = true;
  std::optional<SessionStats> stats_;
  bool leaving_ = false;
  bool drawerOpen_ = false;
  std::optional<bool> wide_;
  Subscription statsSub_;
  QString titleText_;
  QLabel* title_;
  QActionGroup* monitors_;
  QActionGroup* qualities_;
  QToolButton* monitorButton_;
  QToolButton* qualityButton_;
  QToolButton* rebootButton_;
  QToolButton* chat_;
  QPushButton* disconnect_;
  QToolButton* disconnectIcon_;
  RemoteVideoView* view_;
  QWidget* side_;
  QWidget* drawer_;       // scrim over the whole page
  QWidget* drawerPanel_;  // the sheet at the right edge of the scrim
  ChatPanel* panel_;
  QLabel* fps_;
  QLabel* rtt_;
  QLabel* kbps_;
  QLabel* link_;
  QLabel* linkIcon_;
  QLabel* qualityLabel_;
};

}  // namespace zelk::app
