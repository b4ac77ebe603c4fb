// The dialog in which the user sets or changes this PC's access password. It
// only asks: the caller stores the answer.
//
// THREADING: GUI thread.
#pragma once

#include <QDialog>
#include <QFuture>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include <optional>

namespace zelk::app {

class AccessPasswordDialog : public QDialog {
  Q_OBJECT
 public:
  AccessPasswordDialog(QWidget* parent, bool change);

  QLineEdit* passwordField() const { return password_; }
  QLineEdit* confirmField() const { return confirm_; }
  QLabel* passwordError() const { return passwordError_; }
  QLabel* confirmError() const { return confirmError_; }
  QToolButton* visibilityToggle() const { return toggle_; }
  QString password() const { return password_->text(); }
  void submit();

 private:
  void setObscure(bool obscure);

  QLineEdit* password_;
  QLineEdit* confirm_;
  QLabel* passwordError_;
  QLabel* confirmError_;
  QToolButton* toggle_;
  bool obscure_ = true;
};

// Completes with the new password on save, nothing when cancelled.
QFuture<std::optional<QString>> showAccessPasswordDialog(QWidget* context, bool change = false);

}  // namespace zelk::app
