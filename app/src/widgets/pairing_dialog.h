// PairingDialog: shows a fresh pairing code with its countdown and this PC's
// ID, and closes by itself with the device's name once a device has paired.
// Only "Cancel" (which withdraws the code) or a pairing closes it. When the
// code cannot be withdrawn the dialog stays open and says so under the code:
// "Cancel" tries again and "Close" leaves the code to expire by itself.
//
// THREADING: GUI thread.
#pragma once

#include "service/remote_service.h"

#include <QDialog>
#include <QFuture>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <optional>

namespace zelk::app {

class PairingDialog : public QDialog {
  Q_OBJECT
 public:
  PairingDialog(QWidget* parent, QString pcId, RemoteService& service);
  ~PairingDialog() override;

  // The clock the countdown reads; tests set their own.
  void setClock(std::function<QDateTime()> now) {
    now_ = std::move(now);
    redraw();
  }
  void redraw();
  QString mainText() const { return main_->text(); }
  QString countdownText() const { return countdown_->isHidden() ? QString() : countdown_->text(); }
  QString idText() const { return id_->text(); }
  bool busy() const { return !spinner_->isHidden(); }
  QPushButton* newCodeButton() const { return newCode_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* closeButton() const { return close_; }
  QString cancelErrorText() const { return cancelError_->isHidden() ? QString() : cancelError_->text(); }
  std::optional<QString> pairedName() const { return paired_; }

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void newCode();
  void cancel();

  RemoteService& svc_;
  QString pcId_;
  std::optional<PairingCodeInfo> code_;
  std::optional<QString> error_;
  std::optional<QString> paired_;
  std::function<QDateTime()> now_ = [] { return QDateTime::currentDateTime(); };
  QTimer tick_;
  Subscription notices_;
  QLabel* main_;
  QWidget* spinner_;
  QLabel* countdown_;
  QLabel* id_;
  QLabel* cancelError_;
  QPushButton* cancel_;
  QPushButton* close_;
  QPushButton* newCode_;
};

// Completes with the name of the device that paired, or nothing on cancel.
QFuture<std::optional<QString>> showPairingDialog(QWidget* context, const QString& pcId, RemoteService& service);

}  // namespace zelk::app
