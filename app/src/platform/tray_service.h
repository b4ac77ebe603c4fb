// TrayService: the notification-area icon with its menu ("Show Brevane",
// "Copy ID", "Quit"). While installed, closing the window hides it; the
// program keeps running until "Quit". Where the desktop has no tray, install
// fails and closing the window ends the program as usual, so the window can
// never be lost.
//
// THREADING: event loop only.
#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <memory>

namespace zelk::app {

class TrayService : public QObject {
  Q_OBJECT
 public:
  using IdProvider = std::function<QString()>;

  // `requireTray` false lets tests install where no tray exists.
  TrayService(QWidget* window, IdProvider idProvider, bool requireTray = true);
  ~TrayService() override;

  bool install();
  void uninstall();
  bool installed() const { return installed_; }
  void hideToTray();
  void showWindow();
  void quit();

  // Event entries (the menu and the window call them).
  void onTrayMenuItemClick(const QString& key);
  void onWindowClose();
  QMenu* menu() { return &menu_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  IdProvider idProvider_;
  bool requireTray_;
  bool installed_ = false;
  bool preventClose_ = false;
  QMenu menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace zelk::app
