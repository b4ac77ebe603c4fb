/*
 * The "Add PC" form: fields for a PC ID, a pairing code and a name, and a Pair button. pair()
 * checks all three fields, shows every field error at once, and only then calls
 * RemoteService::pairWithPc. While the request runs the button stays disabled. A failure shows the
 * service's message under the form. A success opens the fingerprint note, and answered(true) is
 * emitted only after that note is closed. A QPointer guards each asynchronous step against the
 * screen being deleted meanwhile.
 */
#include "screens/add_pc_screen.h"

#include "theme/app_theme.h"
#include "theme/icons.h"
#include "util/format.h"
#include "widgets/labelled_field.h"
#include "widgets/note_box.h"
#include "widgets/progress_ring.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zelk::app {
namespace {

std::optional<QString> digitsCheck(const QString& value, int count, const char* message) {
  static const QRegularExpression nine(QStringLiteral("^\\d{9}$"));
  static const QRegularExpression eight(QStringLiteral("^\\d{8}$"));
  const QString s = stripSpaces(value);
  // \d would take any Unicode digit; only 0-9 count.
  bool ascii = true;
  // Example: Arabic-Indic digits satisfy \d in the regular expression but fail this loop, so they
  // are rejected.
  for (QChar c : s) ascii = ascii && c >= u'0' && c <= u'9';
  // Any count other than 9 selects the eight-digit pattern. On success there is no message, which
  // means valid.
  if (ascii && (count == 9 ? nine : eight).match(s).hasMatch()) return std::nullopt;
  return QString::fromUtf8(message);
}

QLabel* errorLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setProperty("error", true);
  l->setWordWrap(true);
  l->hide();
  return l;
}

void showError(QLabel* l, const std::optional<QString>& text) {
  // Passing nullopt both empties and hides the label, so a fixed field loses its old message.
  l->setText(text.value_or(QString()));
  l->setVisible(text.has_value());
}

// The fingerprint note after pairing; completes when it is closed.
QFuture<void> showPairedNote(QWidget* parent, const QString& text) {
  // The promise is shared with the finished handler, so it lives until the dialog reports back
  // after this function has returned.
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  auto* box = noteBox(QStringLiteral("Paired"), text, parent ? parent->window() : nullptr);
  box->setIconPixmap(iconPixmap(QStringLiteral("verified"), AppTheme::schemeFor(box->palette()).primary, 40));
  box->setObjectName(QStringLiteral("pairedNote"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QDialog::finished, box, [promise](int) {
    // The guard lets the promise finish only once, even if finished is emitted again.
    if (promise->future().isFinished()) return;
    promise->finish();
  });
  // open() returns at once; the caller continues through the returned future instead of blocking
  // on the dialog.
  box->open();
  return promise->future();
}

}  // namespace

std::optional<QString> validatePcId(const QString& value) { return digitsCheck(value, 9, "Enter the 9-digit PC ID."); }

std::optional<QString> validatePairingCode(const QString& value) {
  return digitsCheck(value, 8, "Enter the 8-digit pairing code.");
}

AddPcScreen::AddPcScreen(RemoteService& service, QWidget* parent) : QWidget(parent), svc_(service) {
  setObjectName(QStringLiteral("addPcPage"));
  auto* outer = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout();
  back_ = iconButton(QStringLiteral("backButton"), QStringLiteral("Back"), QStringLiteral("back"),
                     AppTheme::schemeFor(palette()).onSurface, this);
  auto* title = new QLabel(QStringLiteral("Add PC"), this);
  QFont tf = title->font();
  tf.setPointSizeF(tf.pointSizeF() * 1.4);
  title->setFont(tf);
  bar->addWidget(back_);
  bar->addWidget(title, 1);
  outer->addLayout(bar);

  auto* area = new QScrollArea(this);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  outer->addWidget(area, 1);
  auto* holder = new QWidget(area);
  area->setWidget(holder);
  auto* centre = new QHBoxLayout(holder);
  auto* form = new QWidget(holder);
  form->setMaximumWidth(480);
  // Stretches of 1 on each side against 100 for the form keep the form, capped at 480 px, in the
  // middle of wider windows.
  centre->addStretch(1);
  centre->addWidget(form, 100);
  centre->addStretch(1);
  auto* col = new QVBoxLayout(form);
  col->setAlignment(Qt::AlignTop);
  auto* intro = new QLabel(QStringLiteral("On your PC, open Brevane and choose \"Pair a new device\". Enter the PC ID "
                                          "and the code it shows."),
                           form);
  intro->setWordWrap(true);
  col->addWidget(intro);
  auto field = [&](const QString& label, const QString& hint, const QString& icon) {
    auto* e = addLabelledField(col, label, icon, form);
    e->setPlaceholderText(hint);
    return e;
  };
  id_ = field(QStringLiteral("PC ID"), QStringLiteral("e.g. 729 340 231"), QStringLiteral("tag"));
  id_->setInputMethodHints(Qt::ImhDigitsOnly);
  idError_ = errorLabel(form);
  col->addWidget(idError_);
  code_ = field(QStringLiteral("Pairing code"), QStringLiteral("e.g. 4821 0937"), QStringLiteral("pin"));
  code_->setInputMethodHints(Qt::ImhDigitsOnly);
  codeError_ = errorLabel(form);
  col->addWidget(codeError_);
  name_ = field(QStringLiteral("Name for this PC"), {}, QStringLiteral("label"));
  name_->setText(QStringLiteral("My PC"));
  nameError_ = errorLabel(form);
  col->addWidget(nameError_);
  error_ = errorLabel(form);
  col->addWidget(error_);
  pair_ = new QPushButton(form);
  pair_->setProperty("filled", true);
  col->addWidget(pair_);
  // Gives the button its initial "Pair" text and icon, and enables it.
  setBusy(false);

  connect(pair_, &QPushButton::clicked, this, &AddPcScreen::pair);
  connect(back_, &QToolButton::clicked, this, &AddPcScreen::left);
}

void AddPcScreen::setBusy(bool busy) {
  busy_ = busy;
  pair_->setEnabled(!busy);
  pair_->setText(busy ? QStringLiteral("Pairing…") : QStringLiteral("Pair"));
  const ColorScheme scheme = AppTheme::schemeFor(palette());
  if (busy) {
    ProgressRing::spin(pair_, scheme.outline);
  } else {
    ProgressRing::stop(pair_);
    pair_->setIcon(materialIcon(QStringLiteral("link"), scheme.onPrimary));
  }
}

void AddPcScreen::pair() {
  const auto idErr = validatePcId(id_->text());
  const auto codeErr = validatePairingCode(code_->text());
  const auto nameErr = name_->text().trimmed().isEmpty() ? std::optional(QStringLiteral("Enter a name.")) : std::nullopt;
  showError(idError_, idErr);
  showError(codeError_, codeErr);
  showError(nameError_, nameErr);
  // All three checks run and show before this return, so the user sees every problem in one
  // attempt.
  if (idErr || codeErr || nameErr) return;
  setBusy(true);
  showError(error_, std::nullopt);
  QPointer<AddPcScreen> self(this);
  // The code goes first and the ID second, in the order pairWithPc takes them. Both are passed
  // through stripSpaces, and the name is trimmed.
  svc_.pairWithPc(stripSpaces(code_->text()), stripSpaces(id_->text()), name_->text().trimmed())
      .then(this, [self](const Outcome<PinnedPc>& result) {
        // The screen may have been deleted while pairing ran; in that case the result is dropped.
        if (!self) return;
        if (!result) {
          showError(self->error_, userMessage(result.error(), true));
          self->setBusy(false);
          return;
        }
        // The button stays busy while the note is open, so no second pairing can start before the
        // user has read the fingerprint.
        showPairedNote(self, QStringLiteral("Paired with ") + result->name + QStringLiteral(". Fingerprint: ") +
                                 result->fingerprint + QStringLiteral(". It should match the fingerprint shown on the PC."))
            .then(self.data(), [self] {
              if (!self) return;
              // Only here, after the note is closed, does the screen re-enable the button and
              // report success.
              self->setBusy(false);
              emit self->answered(true);
            });
      });
}

}  // namespace zelk::app
