#include "widgets/connect_password_dialog.h"

#include "util/format.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPromise>
#include <QVBoxLayout>

#include <memory>

namespace zelk::app {

ConnectPasswordDialog::ConnectPasswordDialog(QWidget* parent, const PinnedPc& pc, const std::optional<QString>& saved,
                                             Forget forget)
    : QDialog(parent), forgetAction_(std::move(forget)) {
  setObjectName(QStringLiteral("connectPasswordDialog"));
  const QString title = QStringLiteral("Connect to ") + pc.name;
  setWindowTitle(title);
  const bool hasSaved = saved && !saved->isEmpty();
  auto* layout = new QVBoxLayout(this);
  auto* head = new QLabel(QStringLiteral("\U0001F5A5 ") + title, this);
  QFont hf = head->font();
  hf.setPointSizeF(hf.pointSizeF() * 1.4);
  head->setFont(hf);
  layout->addWidget(head);
  auto* id = new QLabel(QStringLiteral("ID ") + groupId(pc.id), this);
  id->setFixedWidth(380);
  layout->addWidget(id);

  auto* row = new QHBoxLayout();
  pw_ = new QLineEdit(hasSaved ? *saved : QString(), this);
  pw_->setPlaceholderText(QStringLiteral("Access password"));
  pw_->setAccessibleName(QStringLiteral("Access password"));
  pw_->setEchoMode(QLineEdit::Password);
  toggle_ = new QToolButton(this);
  toggle_->setText(QStringLiteral("\U0001F441"));
  toggle_->setToolTip(QStringLiteral("Show"));
  row->addWidget(pw_, 1);
  row->addWidget(toggle_);
  layout->addLayout(row);
  remember_ = new QCheckBox(QStringLiteral("Remember on this device"), this);
  remember_->setChecked(hasSaved);
  layout->addWidget(remember_);
  forget_ = new QPushButton(QStringLiteral("\U0001F5D1 Forget saved password"), this);
  forget_->setFlat(true);
  forget_->setAutoDefault(false);
  forget_->setVisible(hasSaved);
  layout->addWidget(forget_);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setFlat(true);
  cancel->setAutoDefault(false);
  connect_ = new QPushButton(QStringLiteral("Connect"), this);
  connect_->setProperty("filled", true);
  connect_->setAutoDefault(false);
  actions->addWidget(cancel);
  actions->addWidget(connect_);
  layout->addLayout(actions);

  QObject::connect(toggle_, &QToolButton::clicked, this, [this] {
    const bool hidden = pw_->echoMode() == QLineEdit::Password;
    pw_->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
    toggle_->setText(hidden ? QStringLiteral("\u2298") : QStringLiteral("\U0001F441"));
    toggle_->setToolTip(hidden ? QStringLiteral("Hide") : QStringLiteral("Show"));
  });
  QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(connect_, &QPushButton::clicked, this, &ConnectPasswordDialog::submit);
  QObject::connect(pw_, &QLineEdit::returnPressed, this, &ConnectPasswordDialog::submit);
  QObject::connect(forget_, &QPushButton::clicked, this, &ConnectPasswordDialog::forgetSaved);
  pw_->setFocus();
}

void ConnectPasswordDialog::submit() {
  if (pw_->text().isEmpty()) return;
  accept();
}

void ConnectPasswordDialog::forgetSaved() {
  QPointer<ConnectPasswordDialog> self(this);
  forgetAction_().then(this, [self] {
    if (!self) return;
    self->pw_->clear();
    self->forget_->hide();
    self->remember_->setChecked(false);
  });
}

QFuture<std::optional<ConnectRequest>> showConnectPasswordDialog(QWidget* context, const PinnedPc& pc,
                                                                 const std::optional<QString>& saved,
                                                                 ConnectPasswordDialog::Forget forget) {
  auto promise = std::make_shared<QPromise<std::optional<ConnectRequest>>>();
  promise->start();
  auto* d = new ConnectPasswordDialog(context ? context->window() : nullptr, pc, saved, std::move(forget));
  d->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(d, &QDialog::finished, d, [promise, d](int result) {
    if (promise->future().isFinished()) return;
    std::optional<ConnectRequest> answer;
    if (result == QDialog::Accepted) answer = d->request();
    d->passwordField()->clear();
    promise->addResult(answer);
    promise->finish();
  });
  d->open();
  return promise->future();
}

}  // namespace zelk::app
