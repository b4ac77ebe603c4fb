/*
 * Builds the password prompt shown before connecting to a paired PC and turns its answer into a
 * future. showConnectPasswordDialog creates the dialog on the context's window, opens it
 * window-modally and resolves the future once, when the dialog finishes: with the typed password
 * and the Remember box when accepted, with nothing otherwise. Connect and Return both go through
 * submit, which refuses an empty field. The Forget button runs the caller's forget action at once
 * and, when that completes, clears the field and hides itself, whatever way the dialog closes
 * later.
 */
#include "widgets/connect_password_dialog.h"

#include "theme/app_theme.h"
#include "theme/icons.h"
#include "util/format.h"
#include "widgets/labelled_field.h"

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
  // An empty saved value counts as none: the field stays blank, Remember unchecked and Forget
  // hidden, as with no saved value at all.
  const bool hasSaved = saved && !saved->isEmpty();
  auto* layout = new QVBoxLayout(this);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(iconHeading(QStringLiteral("desktop"), title, 1.4, this));
  auto* id = new QLabel(QStringLiteral("ID ") + groupId(pc.id), this);
  id->setFixedWidth(380);
  layout->addWidget(id);

  // The toggle exists before the field so it can be handed over as the trailing widget, ending up
  // in the field's row.
  toggle_ = new QToolButton(this);
  toggle_->setAutoRaise(true);
  pw_ = addLabelledField(layout, QStringLiteral("Access password"), QStringLiteral("lock"), this, toggle_);
  if (hasSaved) pw_->setText(*saved);
  pw_->setEchoMode(QLineEdit::Password);
  // The field starts hidden, so the toggle starts with the matching "Show" icon.
  showEye(true);
  setTabOrder(pw_, toggle_);
  remember_ = new QCheckBox(QStringLiteral("Remember on this device"), this);
  remember_->setChecked(hasSaved);
  layout->addWidget(remember_);
  forget_ = new QPushButton(materialIcon(QStringLiteral("delete"), AppTheme::schemeFor(palette()).primary),
                            QStringLiteral("Forget saved password"), this);
  forget_->setProperty("textButton", true);
  // No button is default or auto-default, so Return in the field is handled only through
  // returnPressed and submit's empty check.
  forget_->setAutoDefault(false);
  forget_->setVisible(hasSaved);
  layout->addWidget(forget_);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setProperty("textButton", true);
  cancel->setAutoDefault(false);
  connect_ = new QPushButton(QStringLiteral("Connect"), this);
  connect_->setProperty("filled", true);
  connect_->setAutoDefault(false);
  actions->addWidget(cancel);
  actions->addWidget(connect_);
  layout->addLayout(actions);

  // Flips the echo mode from what it is now: a hidden field becomes Normal and showEye(false) then
  // offers "Hide".
  QObject::connect(toggle_, &QToolButton::clicked, this, [this] {
    const bool hidden = pw_->echoMode() == QLineEdit::Password;
    pw_->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
    showEye(!hidden);
  });
  QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(connect_, &QPushButton::clicked, this, &ConnectPasswordDialog::submit);
  QObject::connect(pw_, &QLineEdit::returnPressed, this, &ConnectPasswordDialog::submit);
  QObject::connect(forget_, &QPushButton::clicked, this, &ConnectPasswordDialog::forgetSaved);
  pw_->setFocus();
}

// A hidden password gets the "visibility" icon and the "Show" tooltip; a shown one gets
// "visibility_off" and "Hide". The icon name is also kept as a property next to the icon.
void ConnectPasswordDialog::showEye(bool hidden) {
  const QString icon = hidden ? QStringLiteral("visibility") : QStringLiteral("visibility_off");
  toggle_->setIcon(materialIcon(icon, AppTheme::schemeFor(palette()).onSurfaceVariant));
  toggle_->setProperty("iconName", icon);
  toggle_->setToolTip(hidden ? QStringLiteral("Show") : QStringLiteral("Hide"));
}

void ConnectPasswordDialog::submit() {
  // An empty field leaves the dialog open; whitespace such as " pw " is not empty and is accepted
  // as typed.
  if (pw_->text().isEmpty()) return;
  accept();
}

void ConnectPasswordDialog::forgetSaved() {
  // The forget action's future may complete after the dialog was closed and deleted, so the
  // continuation checks the guard first.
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
  // Parenting to the context's window keeps the dialog over the whole window; a null context gives
  // a parentless dialog.
  auto* d = new ConnectPasswordDialog(context ? context->window() : nullptr, pc, saved, std::move(forget));
  // finished is emitted before the deferred delete, so the dialog is still valid inside the
  // handler below.
  d->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(d, &QDialog::finished, d, [promise, d](int result) {
    // A second finished must not add a second result to an already finished promise.
    if (promise->future().isFinished()) return;
    std::optional<ConnectRequest> answer;
    if (result == QDialog::Accepted) answer = d->request();
    // The request has already been copied, so the typed password can be cleared from the field
    // before the dialog goes.
    d->passwordField()->clear();
    promise->addResult(answer);
    promise->finish();
  });
  d->open();
  return promise->future();
}

}  // namespace zelk::app
