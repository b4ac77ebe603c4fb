#include "widgets/confirm_dialog.h"

#include "theme/app_theme.h"
#include "theme/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPromise>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace zelk::app {

ConfirmDialog::ConfirmDialog(QWidget* parent, const QString& title, const QString& text, const QString& confirm,
                             const QString& icon)
    : QDialog(parent) {
  setObjectName(QStringLiteral("confirmDialog"));
  // A question without a title still names the program in its title bar.
  setWindowTitle(title.isEmpty() ? QStringLiteral("Brevane") : title);
  auto* layout = new QVBoxLayout(this);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  if (!icon.isEmpty()) {
    auto* i = iconLabel(icon, AppTheme::schemeFor(palette()).primary, 28, this);
    layout->addWidget(i, 0, Qt::AlignHCenter);
  }
  if (!title.isEmpty()) {
    auto* t = new QLabel(title, this);
    t->setObjectName(QStringLiteral("title"));
    QFont f = t->font();
    f.setPointSizeF(f.pointSizeF() * 1.4);
    t->setFont(f);
    layout->addWidget(t);
  }
  auto* body = new QLabel(text, this);
  body->setObjectName(QStringLiteral("content"));
  body->setWordWrap(true);
  body->setMinimumWidth(320);
  layout->addWidget(body);
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setProperty("textButton", true);
  auto* ok = new QPushButton(confirm, this);
  ok->setProperty("filled", true);
  ok->setDefault(true);
  actions->addWidget(cancel);
  actions->addWidget(ok);
  layout->addLayout(actions);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

QFuture<bool> ConfirmDialog::ask(QWidget* parent, const QString& title, const QString& text, const QString& confirm,
                                 const QString& icon) {
  auto promise = std::make_shared<QPromise<bool>>();
  promise->start();
  auto* d = new ConfirmDialog(parent ? parent->window() : nullptr, title, text, confirm, icon);
  d->setAttribute(Qt::WA_DeleteOnClose);
  // Answers once, even when a button is pressed again before the dialog is gone.
  connect(d, &QDialog::finished, d, [promise](int result) {
    if (promise->future().isFinished()) return;
    promise->addResult(result == QDialog::Accepted);
    promise->finish();
  });
  // The question goes with the widget that asked it (a page that closed);
  // queued, so the answer never reaches the asker halfway through its own
  // destruction.
  if (parent && parent != d->parentWidget()) {
    connect(parent, &QObject::destroyed, d, &QDialog::reject, Qt::QueuedConnection);
  }
  d->open();
  return promise->future();
}

}  // namespace zelk::app
