/*
 * Shows a pairing code from RemoteService and keeps it current. newCode clears the old state and
 * asks startPairing for a code, and redraw derives everything shown from code_, error_ and the
 * clock now_. A one-second timer redraws while the dialog is visible so the countdown moves, and a
 * paired security notice stores its text and accepts. Cancel asks the service to withdraw the code
 * and rejects only when that succeeds. Escape and the window's close request are ignored.
 * showPairingDialog opens the dialog with open() and turns its finished signal into a future
 * carrying the paired name.
 */
#include "widgets/pairing_dialog.h"

#include "theme/app_theme.h"
#include "theme/monospace_font.h"
#include "util/format.h"
#include "widgets/labelled_field.h"
#include "widgets/progress_ring.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QPromise>
#include <QVBoxLayout>

#include <memory>

namespace zelk::app {

PairingDialog::PairingDialog(QWidget* parent, QString pcId, RemoteService& service)
    : QDialog(parent), svc_(service), pcId_(std::move(pcId)) {
  setObjectName(QStringLiteral("pairingDialog"));
  setWindowTitle(QStringLiteral("Pair a new device"));
  auto* layout = new QVBoxLayout(this);
  // The dialog resizes to its contents whenever labels appear, disappear or change.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(iconHeading(QStringLiteral("phone_lock"), QStringLiteral("Pair a new device"), 1.4, this));

  main_ = new QLabel(this);
  main_->setObjectName(QStringLiteral("pairingMain"));
  main_->setAlignment(Qt::AlignCenter);
  // The fixed width with word wrap makes long error texts wrap instead of widening the dialog.
  main_->setFixedWidth(400);
  main_->setWordWrap(true);
  main_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  spinner_ = new ProgressRing(36, 4, this);
  countdown_ = new QLabel(this);
  countdown_->setAlignment(Qt::AlignCenter);
  setInk(countdown_, "primary");
  id_ = new QLabel(this);
  id_->setAlignment(Qt::AlignCenter);
  auto* hint = new QLabel(QStringLiteral("On your phone, open Brevane → Add PC and enter this PC's ID and code."), this);
  hint->setAlignment(Qt::AlignCenter);
  hint->setWordWrap(true);
  setInk(hint, "muted");
  layout->addWidget(main_);
  layout->addWidget(spinner_, 0, Qt::AlignHCenter);
  layout->addWidget(countdown_);
  layout->addWidget(id_);
  layout->addWidget(hint);
  cancelError_ = new QLabel(this);
  cancelError_->setObjectName(QStringLiteral("cancelError"));
  cancelError_->setProperty("error", true);
  cancelError_->setAlignment(Qt::AlignCenter);
  cancelError_->setWordWrap(true);
  cancelError_->hide();
  layout->addWidget(cancelError_);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setProperty("textButton", true);
  // With autoDefault off on every button, none becomes a default that Enter would press.
  cancel_->setAutoDefault(false);
  close_ = new QPushButton(QStringLiteral("Close"), this);
  close_->setProperty("textButton", true);
  close_->setAutoDefault(false);
  close_->hide();
  actions->addWidget(close_);
  newCode_ = new QPushButton(QStringLiteral("New code"), this);
  newCode_->setProperty("filled", true);
  newCode_->setAutoDefault(false);
  actions->addWidget(cancel_);
  actions->addWidget(newCode_);
  layout->addLayout(actions);
  connect(cancel_, &QPushButton::clicked, this, &PairingDialog::cancel);
  connect(newCode_, &QPushButton::clicked, this, &PairingDialog::newCode);
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);

  // Reacts only to paired notices and only while visible, so alerts leave it open. The
  // subscription is cancelled in the destructor, so this lambda cannot run after the dialog is
  // gone.
  notices_ = svc_.securityNotices().listen(this, [this](const SecurityNotice& n) {
    if (n.kind != SecurityNoticeKind::paired || !isVisible()) return;
    // This text is what pairedName returns and what showPairingDialog delivers as the device's
    // name.
    paired_ = n.text;
    accept();
  });
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, [this] {
    if (isVisible()) redraw();
  });
  tick_.start();
  // Requests a code at once; the spinner shows until the service answers.
  newCode();
}

PairingDialog::~PairingDialog() { notices_.cancel(); }

void PairingDialog::redraw() {
  std::optional<qint64> remainingMs;
  if (code_) remainingMs = now_().msecsTo(code_->expiresAt);
  // The code counts as expired once less than one whole second is left: 900 ms gives 900 / 1000 =
  // 0 < 1 and is expired, while 1000 ms gives 1 and is not.
  const bool expired = remainingMs && *remainingMs / 1000 < 1;
  QFont mainFont = font();
  countdown_->hide();
  spinner_->hide();
  setInk(main_, error_ ? "error" : "");
  // Precedence is error, then waiting for a code, then expired, then the live code with its
  // countdown.
  if (error_) {
    main_->setText(*error_);
  } else if (!code_) {
    main_->clear();
    spinner_->show();
  } else if (expired) {
    main_->setText(QStringLiteral("Code expired"));
    mainFont.setPointSizeF(mainFont.pointSizeF() * 1.5);
  } else {
    main_->setText(code_->code);
    mainFont = monospaceFont();
    // The live code is monospace and bold at three times the dialog's point size, with 4 px letter
    // spacing.
    mainFont.setPointSizeF(font().pointSizeF() * 3);
    mainFont.setWeight(QFont::Bold);
    mainFont.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    // For example, 299000 ms left reads "Expires in 04:59".
    countdown_->setText(QStringLiteral("Expires in ") + mmss(std::chrono::milliseconds(*remainingMs)));
    countdown_->show();
  }
  main_->setFont(mainFont);
  id_->setText(QStringLiteral("This PC's ID: ") + groupId(pcId_));
  // "New code" is offered only when the code has expired or could not be created.
  newCode_->setVisible(expired || error_.has_value());
}

void PairingDialog::newCode() {
  // Clearing both before the request makes redraw show the spinner and hide "New code" while
  // waiting.
  code_.reset();
  error_.reset();
  redraw();
  QPointer<PairingDialog> self(this);
  // The answer can arrive after the dialog has been deleted on close, so the QPointer guard drops
  // it.
  svc_.startPairing().then(this, [self](const Outcome<PairingCodeInfo>& result) {
    if (!self) return;
    if (result) self->code_ = *result;
    else self->error_ = QStringLiteral("Couldn't create a code: ") + result.error().message;
    self->redraw();
  });
}

void PairingDialog::cancel() {
  QPointer<PairingDialog> self(this);
  // Disabled while the withdrawal is pending, so a second request cannot start in the meantime.
  cancel_->setEnabled(false);
  cancelError_->hide();
  svc_.cancelPairing().then(this, [self](Done done) {
    if (!self) return;
    self->cancel_->setEnabled(true);
    // On success the rejection closes the dialog, and showPairingDialog completes with pairedName,
    // which is empty unless a pairing was noticed.
    if (done) return self->reject();
    // The code is still valid (the agent did not answer): the user sees that
    // and chooses between trying again and leaving it to expire.
    self->cancelError_->setText(QStringLiteral("Couldn't withdraw the code: ") + done.error().message);
    self->cancelError_->show();
    self->close_->show();
  });
}

void PairingDialog::keyPressEvent(QKeyEvent* e) {
  // Escape would close the dialog without withdrawing the code.
  if (e->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(e);
}

// Refuses the window's close request, so closing the window leaves the dialog and its code in
// place.
void PairingDialog::closeEvent(QCloseEvent* e) { e->ignore(); }

QFuture<std::optional<QString>> showPairingDialog(QWidget* context, const QString& pcId, RemoteService& service) {
  // The promise is shared with the finished handler, which may run long after this function
  // returns.
  auto promise = std::make_shared<QPromise<std::optional<QString>>>();
  promise->start();
  // Parented to the context's top-level window, or to none when there is no context.
  auto* d = new PairingDialog(context ? context->window() : nullptr, pcId, service);
  d->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(d, &QDialog::finished, d, [promise, d]([[maybe_unused]] int) {
    // Ensures the future gets exactly one result.
    if (promise->future().isFinished()) return;
    promise->addResult(d->pairedName());
    promise->finish();
  });
  d->open();
  return promise->future();
}

}  // namespace zelk::app
