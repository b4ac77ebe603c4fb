// ThisPcPanel: the Home page's card for this PC as a host: its ID and
// fingerprint, whether it can be reached, pairing a new device, and the
// devices paired with it. Once an access password exists it hands it to the
// remote service and asks for the host events, which starts hosting.
//
// THREADING: GUI thread; every answer is dropped once the panel is gone.
#pragma once

#include "service/remote_service.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QTimer>
#include <QWidget>

namespace zelk::app {

class AppState;
class PairedDevicesList;
class StatusDot;

class ThisPcPanel : public QFrame {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kOfflineRetry{5000};

  ThisPcPanel(RemoteService& service, AppState& state, QWidget* parent = nullptr,
              std::chrono::milliseconds offlineRetry = kOfflineRetry);
  ~ThisPcPanel() override;

  QString idText() const { return idLabel_->text(); }
  QString statusText() const { return status_->text(); }
  QLabel* statusLabel() const { return status_; }
  QString fingerprintText() const { return fingerprint_->isHidden() ? QString() : fingerprint_->text(); }
  StatusDot* dot() const { return dot_; }
  QToolButton* copyButton() const { return copy_; }
  QPushButton* setPasswordButton() const { return setPassword_; }
  QPushButton* disconnectButton() const { return disconnect_; }
  QPushButton* pairButton() const { return pair_; }
  PairedDevicesList* devicesList() const { return devices_; }
  bool hosting() const { return hosting_; }

 private:
  void load();
  void maybeStartHosting();
  void refreshDevices();
  void onNotice(const SecurityNotice& notice);
  void redraw();
  void setPassword(std::function<void()> then = {});
  void pair();
  void disconnectHost();
  QFuture<void> remove(const PairedDeviceInfo& device);

  RemoteService& svc_;
  AppState& state_;
  QString id_ = QStringLiteral("…");
  QString fingerprintValue_;
  bool hosting_ = false;
  HostSessionState hostState_;
  Subscription hostEvents_, hostSession_, notices_;
  QTimer retry_;
  std::chrono::milliseconds retryInterval_;

  QLabel* idLabel_;
  QToolButton* copy_;
  QLabel* fingerprint_;
  StatusDot* dot_;
  QLabel* status_;
  QPushButton* setPassword_;
  QPushButton* disconnect_;
  QPushButton* pair_;
  PairedDevicesList* devices_;
};

}  // namespace zelk::app
