/*
 * A modal dialog asks for the new access password twice and checks it before closing. submit tests
 * the length and the match, shows an error under each field, and accepts only when both pass.
 * showAccessPasswordDialog wraps the dialog in a QFuture: the dialog deletes itself on close, and
 * its finished handler takes the password, clears both fields and completes the promise once.
 */
#include "widgets/access_password_dialog.h"

#include "theme/app_theme.h"
#include "theme/icons.h"
#include "widgets/labelled_field.h"

#include <QHBoxLayout>
#include <QPromise>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace zelk::app {
namespace {

// Starts hidden and carries the dynamic property error.
QLabel* errorLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setProperty("error", true);
  l->hide();
  return l;
}

// An empty text clears the error and hides the label, so it takes no room in the fixed-size
// layout.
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
  // The dialog takes the size its content asks for, so the error texts
  // never push the buttons out of it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  auto* head = iconHeading(QStringLiteral("lock"), title, 1.4, this);
  head->setObjectName(QStringLiteral("title"));
  layout->addWidget(head);
  auto* intro = new QLabel(
      QStringLiteral("Your paired devices need this password to control this PC. Use at least 8 characters."), this);
  intro->setWordWrap(true);
  intro->setFixedWidth(380);
  QFont small = intro->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  intro->setFont(small);
  layout->addWidget(intro);

  toggle_ = new QToolButton(this);
  toggle_->setAutoRaise(true);
  password_ = addLabelledField(layout, QStringLiteral("Access password"), QStringLiteral("password"), this, toggle_);
  passwordError_ = errorLabel(this);
  layout->addWidget(passwordError_);

  confirm_ = addLabelledField(layout, QStringLiteral("Enter it again"), QStringLiteral("password"), this);
  // The keyboard goes field, its eye, the second field.
  setTabOrder(password_, toggle_);
  setTabOrder(toggle_, confirm_);
  confirmError_ = errorLabel(this);
  layout->addWidget(confirmError_);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setProperty("textButton", true);
  // Neither button is auto-default, so Enter does not press Save or Cancel; the second field's
  // returnPressed submits instead.
  cancel->setAutoDefault(false);
  auto* save = new QPushButton(QStringLiteral("Save"), this);
  save->setObjectName(QStringLiteral("saveButton"));
  save->setProperty("filled", true);
  save->setAutoDefault(false);
  actions->addWidget(cancel);
  actions->addWidget(save);
  layout->addLayout(actions);

  // Sets the first echo mode, icon and tooltip before the toggle is connected.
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
  // The icon and tooltip name what a click will do: Show while the text is obscured, Hide while it
  // is plain.
  const QString icon = obscure ? QStringLiteral("visibility") : QStringLiteral("visibility_off");
  toggle_->setIcon(materialIcon(icon, AppTheme::schemeFor(palette()).onSurfaceVariant));
  toggle_->setProperty("iconName", icon);
  toggle_->setToolTip(obscure ? QStringLiteral("Show") : QStringLiteral("Hide"));
}

void AccessPasswordDialog::submit() {
  // Length in UTF-16 code units, as typed.
  const bool longEnough = password_->text().size() > 7;
  const bool same = confirm_->text() == password_->text();
  // Both errors are set on every submit, so a message disappears once its problem is fixed; 7
  // characters fail and 8 pass.
  setError(passwordError_, longEnough ? QString() : QStringLiteral("Use at least 8 characters."));
  setError(confirmError_, same ? QString() : QStringLiteral("The passwords don't match."));
  if (longEnough && same) accept();
}

QFuture<std::optional<QString>> showAccessPasswordDialog(QWidget* context, bool change) {
  auto promise = std::make_shared<QPromise<std::optional<QString>>>();
  promise->start();
  // Parented to the context's top-level window, or to none when context is null.
  auto* d = new AccessPasswordDialog(context ? context->window() : nullptr, change);
  d->setAttribute(Qt::WA_DeleteOnClose);
  // The lambda holds the shared promise, and the connection ends when the dialog is deleted.
  QObject::connect(d, &QDialog::finished, d, [promise, d](int result) {
    // Guards against a second finished signal completing the promise again.
    if (promise->future().isFinished()) return;
    std::optional<QString> answer;
    // The password is read before the fields are cleared, so the cleared text never reaches the
    // answer.
    if (result == QDialog::Accepted) answer = d->password();
    d->passwordField()->clear();
    d->confirmField()->clear();
    promise->addResult(answer);
    promise->finish();
  });
  // open shows the dialog window-modal and returns at once; the future completes later, from the
  // finished handler.
  d->open();
  return promise->future();
}

}  // namespace zelk::app
