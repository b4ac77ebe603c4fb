// The dialog that asks for a paired PC's access password before connecting,
// prefilled with the password saved on this device, and whether to keep it.
// It only asks: the caller connects and saves or forgets the password.
//
// THREADING: GUI thread.
#pragma once

#include "service/value_types.h"

#include <QCheckBox>
#include <QDialog>
#include <QFuture>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <functional>
#include <optional>

namespace zelk::app {

struct ConnectRequest {
  QString password;  // as typed, never empty
  bool remember = false;
  bool operator==(const ConnectRequest&) const = default;
};

class ConnectPasswordDialog : public QDialog {
  Q_OBJECT
 public:
  using Forget = std::function<QFuture<void>()>;
  ConnectPasswordDialog(QWidget* parent, const PinnedPc& pc, const std::optional<QString>& saved, Forget forget);

  QLineEdit* passwordField() const { return pw_; }
  QCheckBox* rememberBox() const { return remember_; }
  QPushButton* forgetButton() const { return forget_; }
  QToolButton* visibilityToggle() const { return toggle_; }
  QPushButton* connectButton() const { return connect_; }
  ConnectRequest request() const { return {pw_->text(), remember_->isChecked()}; }
  void submit();
  // The eye toggle for a hidden (true) or shown password.
  void showEye(bool hidden);

 private:
  void forgetSaved();

  Forget forgetAction_;
  QLineEdit* pw_;
  QToolButton* toggle_;
  QCheckBox* remember_;
  QPushButton* forget_;
  QPushButton* connect_;
};

QFuture<std::optional<ConnectRequest>> showConnectPasswordDialog(QWidget* context, const PinnedPc& pc,
                                                                 const std::optional<QString>& saved,
                                                                 ConnectPasswordDialog::Forget forget);

}  // namespace zelk::app
