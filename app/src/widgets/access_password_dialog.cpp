#include "widgets/access_password_dialog.h"

#include <QHBoxLayout>
#include <QPromise>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace zelk::app {
namespace {

QLabel* errorLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setProperty("error", true);
  l->hide();
  return l;
}

void setError(QLabel* label, const QString& text) {
  label->setText(text);
  label->setVisible(!text.isEmpty());
}

}  // namespace

AccessPasswordDialog::AccessPasswordDialog(QWidget* parent, bool change) : QDialog(parent) {
  setObjectName(QStringLiteral("accessPasswordDialog"));
  const QString title = change ? QStringLiteral("Change access password") : QStringLiteral("Set an access password");
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  auto* head = new QLabel(QStringLiteral("\U0001F512 ") + title, this);
  head->setObjectName(QStringLiteral("title"));
  QFont f = head->font();
  f.setPointSizeF(f.pointSizeF() * 1.4);
  head->setFont(f);
  layout->addWidget(head);
  auto* intro = new QLabel(
      QStringLiteral("Your paired devices need this password to control this PC. Use at least 8 characters."), this);
  intro->setWordWrap(true);
  intro->setFixedWidth(380);
  layout->addWidget(intro);

  auto* row = new QHBoxLayout();
  password_ = new QLineEdit(this);
  password_->setPlaceholderText(QStringLiteral("Access password"));
  password_->setAccessibleName(QStringLiteral("Access password"));
  toggle_ = new QToolButton(this);
  row->addWidget(password_, 1);
  row->addWidget(toggle_);
  layout->addLayout(row);
  passwordError_ = errorLabel(this);
  layout->addWidget(passwordError_);

  confirm_ = new QLineEdit(this);
  confirm_->setPlaceholderText(QStringLiteral("Enter it again"));
  confirm_->setAccessibleName(QStringLiteral("Enter it again"));
  layout->addWidget(confirm_);
  confirmError_ = errorLabel(this);
  layout->addWidget(confirmError_);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setFlat(true);
  cancel->setAutoDefault(false);
  auto* save = new QPushButton(QStringLiteral("Save"), this);
  save->setProperty("filled", true);
  save->setAutoDefault(false);
  actions->addWidget(cancel);
  actions->addWidget(save);
  layout->addLayout(actions);

  setObscure(true);
  connect(toggle_, &QToolButton::clicked, this, [this] { setObscure(!obscure_); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(save, &QPushButton::clicked, this, &AccessPasswordDialog::submit);
  connect(confirm_, &QLineEdit::returnPressed, this, &AccessPasswordDialog::submit);
  password_->setFocus();
}

void AccessPasswordDialog::setObscure(bool obscure) {
  obscure_ = obscure;
  const auto mode = obscure ? QLineEdit::Password : QLineEdit::Normal;
  password_->setEchoMode(mode);
  confirm_->setEchoMode(mode);
  toggle_->setText(obscure ? QStringLiteral("\U0001F441") : QStringLiteral("\u2298"));
  toggle_->setToolTip(obscure ? QStringLiteral("Show") : QStringLiteral("Hide"));
}

void AccessPasswordDialog::submit() {
  // Length in UTF-16 code units, as typed.
  const bool longEnough = password_->text().size() > 7;
  const bool same = confirm_->text() == password_->text();
  setError(passwordError_, longEnough ? QString() : QStringLiteral("Use at least 8 characters."));
  setError(confirmError_, same ? QString() : QStringLiteral("The passwords don't match."));
  if (longEnough && same) accept();
}

QFuture<std::optional<QString>> showAccessPasswordDialog(QWidget* context, bool change) {
  auto promise = std::make_shared<QPromise<std::optional<QString>>>();
  promise->start();
  auto* d = new AccessPasswordDialog(context ? context->window() : nullptr, change);
  d->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(d, &QDialog::finished, d, [promise, d](int result) {
    if (promise->future().isFinished()) return;
    std::optional<QString> answer;
    if (result == QDialog::Accepted) answer = d->password();
    d->passwordField()->clear();
    d->confirmField()->clear();
    promise->addResult(answer);
    promise->finish();
  });
  d->open();
  return promise->future();
}

}  // namespace zelk::app
