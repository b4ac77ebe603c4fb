/*
 * The notification-area icon with its menu, and the hiding of the window on close while the icon
 * is installed. The constructor builds the menu, and each entry carries a key that
 * onTrayMenuItemClick dispatches on. install() adds the icon and the window's close filter,
 * uninstall() removes both, and quit() uninstalls before closing so the close goes through.
 */
#include "platform/tray_service.h"

#include "base/debug_log.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>

namespace zelk::app {

TrayService::TrayService(QWidget* window, IdProvider idProvider, bool requireTray)
    : window_(window), idProvider_(std::move(idProvider)), requireTray_(requireTray) {
  // Each action carries a key in its data, so dispatch never depends on the visible label.
  for (auto [key, label] : {std::pair{"show", "Show Brevane"}, std::pair{"copy_id", "Copy ID"}}) {
    auto* a = menu_.addAction(QString::fromUtf8(label));
    a->setData(QString::fromLatin1(key));
  }
  menu_.addSeparator();
  menu_.addAction(QStringLiteral("Quit"))->setData(QStringLiteral("quit"));
  connect(&menu_, &QMenu::triggered, this, [this](QAction* a) { onTrayMenuItemClick(a->data().toString()); });
}

TrayService::~TrayService() { uninstall(); }

// A second install() returns true at once. On failure nothing changes: installed_ stays false, so
// closing the window still ends the program.
bool TrayService::install() {
  if (installed_) return true;
  const QIcon icon(QStringLiteral(":/assets/tray_icon.png"));
  QString error;
  if (icon.isNull()) error = QStringLiteral("the tray icon is missing");
  else if (requireTray_ && !QSystemTrayIcon::isSystemTrayAvailable()) error = QStringLiteral("no system tray is available");
  if (!error.isEmpty()) {
    debugLog(QStringLiteral("[tray] install failed: ") + error);
    return false;
  }
  installed_ = true;
  if (window_) {
    window_->installEventFilter(this);
    // Without a window there is nothing to intercept, so preventClose_ stays false.
    preventClose_ = true;
  }
  icon_ = std::make_unique<QSystemTrayIcon>(icon);
  icon_->setToolTip(QStringLiteral("Brevane"));
  icon_->setContextMenu(&menu_);
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    // Only a plain click (Trigger) shows the window. Other activation reasons fall through to the
    // context menu or are ignored.
    if (r == QSystemTrayIcon::Trigger) showWindow();
  });
  icon_->show();
  return true;
}

void TrayService::uninstall() {
  if (!installed_) return;
  installed_ = false;
  // With the filter gone and preventClose_ cleared, the window's close ends the program normally
  // again.
  if (window_) window_->removeEventFilter(this);
  preventClose_ = false;
  if (icon_) icon_->hide();
  icon_.reset();
}

void TrayService::hideToTray() {
  if (window_) window_->hide();
}

void TrayService::showWindow() {
  if (!window_) return;
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

void TrayService::quit() {
  // Uninstalling first is required: otherwise eventFilter would swallow the close and only hide
  // the window.
  uninstall();
  if (window_) window_->close();
  QCoreApplication::quit();
}

void TrayService::onTrayMenuItemClick(const QString& key) {
  if (key == QStringLiteral("show")) showWindow();
  else if (key == QStringLiteral("copy_id")) QGuiApplication::clipboard()->setText(idProvider_ ? idProvider_() : QString());
  else if (key == QStringLiteral("quit")) quit();
}

void TrayService::onWindowClose() { hideToTray(); }

bool TrayService::eventFilter(QObject* watched, QEvent* event) {
  // Closes of other watched objects, and all other events, pass on to the base filter unchanged.
  if (preventClose_ && watched == window_ && event->type() == QEvent::Close) {
    event->ignore();
    onWindowClose();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace zelk::app
