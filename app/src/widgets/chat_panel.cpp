/*
 * Builds a chat panel that shows a ChatLog's entries as one vertical list of message bubbles and
 * file transfer tiles, with an input row for sending text and picking a file. The constructor lays
 * out the header, the scroll list, an empty-state label and the input row. It then fills the list
 * from the log and listens to the log's appended and replaced signals. Each signal rebuilds one
 * entry widget at the log's index and scrolls to the end. Entries stay in log order ahead of one
 * trailing stretch, so a row's layout index equals its log index. Text goes out through onSend_, a
 * picked file through picker_'s future into onSendFile_, and the Open folder button on received
 * tiles through opener_.
 */
#include "widgets/chat_panel.h"

#include "base/debug_log.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "widgets/snack_bar.h"

#include <QEasingCurve>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPromise>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace zelk::app {
namespace {

// Upper bound on a bubble's width; its text gets this minus the padding on both sides, 240 - 2 *
// 12 = 216 pixels.
constexpr int kBubbleWidth = 240;
// Tile width bound, used for the frame, the status text (260 - 24 = 236) and the eliding of the
// file name (260 - 60 = 200).
constexpr int kTileWidth = 260;
constexpr int kEntryPadding = 12;  // left and right inside a bubble or tile
// Most lines the input grows to before its scroll bar takes over.
constexpr int kInputLines = 4;

// Shrinks the label's font to 85% and colours it with onSurfaceVariant on a transparent
// background, returning the same label so a new QLabel can be wrapped inline.
QLabel* smallLabel(QLabel* l, const ColorScheme& s) {
  QFont f = l->font();
  f.setPointSizeF(f.pointSizeF() * 0.85);
  l->setFont(f);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(s.onSurfaceVariant.name()));
  return l;
}

// Text in a bubble or a tile: as wide as its longest line up to the room it
// has (its maximum width), wrapped only beyond that. A plain word-wrapped
// label asks for a narrow, tall shape and wraps far short of the room.
class FittedText : public QLabel {
 public:
  // Word wrap is on so heightForWidth gives the wrapped height for the width sizeHint picks.
  FittedText(const QString& text, QWidget* parent) : QLabel(text, parent) { setWordWrap(true); }
  // Measures the text wrapped at the available room and asks for the narrower of that and the
  // room. With a room of 216, a short word measuring 30 px asks for 31 plus margins, while a long
  // paragraph asks for the full 216 and wraps. The room comes from maximumWidth, so both uses here
  // set one first.
  QSize sizeHint() const override {
    const QMargins m = contentsMargins();
    const int room = maximumWidth() - m.left() - m.right();
    // One pixel spare for the fractions of the glyphs' advances.
    const int needed = fontMetrics().boundingRect(QRect(0, 0, room, QWIDGETSIZE_MAX), Qt::TextWordWrap, text()).width() + 1;
    const int w = std::min(room, needed) + m.left() + m.right();
    return {w, heightForWidth(w)};
  }
};

// A row that holds one entry at the right (own) or left edge.
QWidget* placed(QWidget* content, bool right) {
  auto* row = new QWidget();
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  if (right) h->addStretch(1);
  h->addWidget(content);
  if (!right) h->addStretch(1);
  // The row takes the content's object name, which is what entryWidget callers see: ownLine,
  // peerLine or transferTile.
  row->setObjectName(content->objectName());
  return row;
}

// Starts xdg-open detached on the file's folder, not on the file. The only failure reported is the
// process not starting, since nothing waits for what xdg-open does afterwards.
std::expected<void, QString> openWithDesktop(const QString& path) {
  // The desktop's file manager, at the file's folder.
  if (!QProcess::startDetached(QStringLiteral("xdg-open"), {QFileInfo(path).absolutePath()}))
    return std::unexpected(QStringLiteral("xdg-open could not be started"));
  return {};
}

}  // namespace

// The returned picker opens a window-modal QFileDialog and answers through a promise shared with
// the finished handler, so the future stays valid after the lambda returns. Only a path string is
// ever added to this promise, never an error.
ChatPanel::FilePicker ChatPanel::defaultPicker() {
  return [](QWidget* parent) {
    auto promise = std::make_shared<QPromise<std::expected<QString, QString>>>();
    promise->start();
    // Parented to the parent's window, where findChild can reach it by its object name.
    auto* d = new QFileDialog(parent ? parent->window() : nullptr, QStringLiteral("Send a file"));
    d->setObjectName(QStringLiteral("filePicker"));
    d->setFileMode(QFileDialog::ExistingFile);
    d->setDirectory(QDir::homePath());  // not wherever the program was started
    // The same widget dialog on every desktop, so it can be driven by keys.
    d->setOption(QFileDialog::DontUseNativeDialog);
    d->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(d, &QDialog::finished, d, [d, promise](int result) {
      // Guards against a second finished signal adding a result to an already finished promise.
      if (promise->future().isFinished()) return;
      QString path;
      // Only a local-file URL becomes a path; a cancel, an empty selection or a remote URL all
      // answer with the empty string, which attach treats as nothing chosen.
      if (result == QDialog::Accepted && !d->selectedUrls().isEmpty() && d->selectedUrls().first().isLocalFile())
        path = d->selectedUrls().first().toLocalFile();
      promise->addResult(path);
      promise->finish();
    });
    // open() does not block, so the future is returned before the user has chosen.
    d->open();
    return promise->future();
  };
}

// A null picker falls back to defaultPicker; the folder opener starts as openWithDesktop and can
// be swapped with setFolderOpener.
ChatPanel::ChatPanel(ChatLog& log, OnText onSend, OnText onSendFile, std::function<void()> onClose,
                     const QString& hint, FilePicker picker, QWidget* parent)
    : QFrame(parent),
      log_(log),
      onSend_(std::move(onSend)),
      onSendFile_(std::move(onSendFile)),
      picker_(picker ? std::move(picker) : defaultPicker()),
      opener_(&openWithDesktop) {
  setObjectName(QStringLiteral("chatPanel"));
  setAccessibleName(QStringLiteral("Chat"));
  const ColorScheme s = AppTheme::schemeFor(palette());
  const QColor ink = s.onSurfaceVariant;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QHBoxLayout();
  header->setContentsMargins(12, 8, 8, 8);
  header->setSpacing(style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing));
  auto* icon = new QLabel(this);
  icon->setPixmap(materialIcon(QStringLiteral("chat"), ink).pixmap(20, 20));
  auto* title = new QLabel(QStringLiteral("Chat"), this);
  QFont tf = title->font();
  tf.setPointSizeF(tf.pointSizeF() * 1.15);
  tf.setWeight(QFont::Medium);
  title->setFont(tf);
  header->addWidget(icon);
  header->addWidget(title);
  header->addStretch(1);
  // The close button exists only when a close callback is given; otherwise closeButton() stays
  // null and the tab chain ends at Send.
  if (onClose) {
    close_ = iconButton(QStringLiteral("chatCloseButton"), QStringLiteral("Hide chat"), QStringLiteral("close"), ink, this);
    connect(close_, &QToolButton::clicked, this, std::move(onClose));
    header->addWidget(close_);
  }
  outer->addLayout(header);
  auto divider = [this] {
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
  };
  outer->addWidget(divider());

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("chatList"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setFocusPolicy(Qt::NoFocus);
  // listBox_ is the scroll area's content; with widgetResizable it follows the viewport's width.
  listBox_ = new QWidget(scroll_);
  list_ = new QVBoxLayout(listBox_);
  list_->setContentsMargins(12, 12, 12, 12);
  list_->setSpacing(8);
  // This stretch must stay the last item: entryCount subtracts one for it and insertEntry inserts
  // in front of it, keeping entries at the top.
  list_->addStretch(1);
  scroll_->setWidget(listBox_);
  empty_ = new QLabel(QStringLiteral("No messages yet"), this);
  empty_->setObjectName(QStringLiteral("chatEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setStyleSheet(QStringLiteral("color: %1;").arg(ink.name()));
  // The list and the empty label share the middle with equal stretch; only one of them is visible
  // at a time.
  outer->addWidget(scroll_, 1);
  outer->addWidget(empty_, 1);
  outer->addWidget(divider());

  auto* inputRow = new QHBoxLayout();
  inputRow->setContentsMargins(8, 8, 8, 8);
  // The style's gap: a row inside `outer` would take its spacing of 0.
  inputRow->setSpacing(style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing));
  attach_ = iconButton(QStringLiteral("attachButton"), QStringLiteral("Attach file"), QStringLiteral("attach"), ink, this);
  // Child of the attach button so setPicking can centre it over the button; the range 0..0 makes
  // it an indeterminate busy bar.
  spinner_ = new QProgressBar(attach_);
  spinner_->setObjectName(QStringLiteral("attachSpinner"));
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(16, 4);
  spinner_->hide();
  input_ = new QPlainTextEdit(this);
  input_->setObjectName(QStringLiteral("chatInput"));
  input_->setAccessibleName(QStringLiteral("Message"));
  input_->setPlaceholderText(hint);
  // Tab moves focus instead of inserting a tab character, so the tab order set below works from
  // inside the field.
  input_->setTabChangesFocus(true);
  input_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The filter turns Enter into send; see eventFilter.
  input_->installEventFilter(this);
  send_ = new QPushButton(this);
  send_->setObjectName(QStringLiteral("sendButton"));
  send_->setAccessibleName(QStringLiteral("Send"));
  send_->setToolTip(QStringLiteral("Send"));
  send_->setIcon(materialIcon(QStringLiteral("send"), s.onPrimary));
  send_->setIconSize(QSize(kIconSize, kIconSize));
  send_->setProperty("filled", true);
  // Not an auto-default button, so inside a dialog it does not take Enter; Enter is handled by the
  // event filter instead.
  send_->setAutoDefault(false);
  // One centre line for the three, also while the field grows.
  inputRow->addWidget(attach_, 0, Qt::AlignVCenter);
  inputRow->addWidget(input_, 1, Qt::AlignVCenter);
  inputRow->addWidget(send_, 0, Qt::AlignVCenter);
  outer->addLayout(inputRow);
  // Gives the field its one-line starting height before any text arrives.
  fitInput();

  setTabOrder(attach_, input_);
  setTabOrder(input_, send_);
  if (close_) setTabOrder(send_, close_);

  connect(send_, &QPushButton::clicked, this, &ChatPanel::send);
  connect(attach_, &QToolButton::clicked, this, &ChatPanel::attach);
  connect(input_, &QPlainTextEdit::textChanged, this, &ChatPanel::fitInput);
  // Both signals carry the log index: appended adds a row, replaced swaps the row at that index,
  // as when a transfer tile moves from progress to done.
  connect(&log_, &ChatLog::appended, this, [this](int i) {
    insertEntry(i, false);
    scrollToEnd();
  });
  connect(&log_, &ChatLog::replaced, this, [this](int i) {
    insertEntry(i, true);
    scrollToEnd();
  });
  // Existing log entries are built first, so a panel created late shows every line already logged.
  for (int i = 0; i < log_.entries().size(); ++i) insertEntry(i, false);
  // Visibility is set once here; afterwards insertEntry switches to the list whenever an entry
  // arrives.
  scroll_->setVisible(entryCount() > 0);
  empty_->setVisible(entryCount() == 0);
  scrollToEnd();
}

// Counts entry rows only: with three entries the layout holds four items and this returns 3.
int ChatPanel::entryCount() const { return list_->count() - 1; }  // the last item is the stretch

QWidget* ChatPanel::entryWidget(int index) const {
  // Out-of-range indexes, including the stretch's own index, give null.
  if (index < 0 || index >= entryCount()) return nullptr;
  return list_->itemAt(index)->widget();
}

// Empty while the placeholder label is hidden, so callers can test the empty state by text;
// isVisibleTo answers even before the panel is shown.
QString ChatPanel::emptyText() const { return empty_->isVisibleTo(this) ? empty_->text() : QString(); }

// Keeps each row's position equal to its log index. A replace within range removes and deletes the
// old row first, then inserts the new one at the same index. An index past the current rows is
// clamped to the end, just before the stretch. With 2 rows, appended(2) inserts at 2, and
// replaced(0) deletes row 0 and inserts its successor at 0.
void ChatPanel::insertEntry(int index, bool replace) {
  // An index the log does not hold is ignored.
  if (index < 0 || index >= log_.entries().size()) return;
  if (replace && index < entryCount()) {
    auto* old = list_->takeAt(index);
    // takeAt releases the layout item but not its widget, so both are deleted here.
    delete old->widget();
    delete old;
  }
  list_->insertWidget(std::min(index, entryCount()), makeEntry(log_.entries().at(index)));
  scroll_->show();
  empty_->hide();
}

QWidget* ChatPanel::makeEntry(const ChatEntry& entry) {
  // A log entry holds either a chat message or a file transfer; anything that is not a message is
  // built as a tile.
  if (const auto* m = std::get_if<ChatMessage>(&entry)) return makeBubble(*m);
  return makeTile(std::get<FileTransfer>(entry));
}

QWidget* ChatPanel::makeBubble(const ChatMessage& m) {
  const ColorScheme s = AppTheme::schemeFor(palette());
  auto* bubble = new QFrame();
  bubble->setObjectName(m.mine ? QStringLiteral("ownLine") : QStringLiteral("peerLine"));
  // Caps the bubble; the text inside gets the same width minus the padding, which FittedText uses
  // as its room.
  bubble->setMaximumWidth(kBubbleWidth);
  // The selector names the frame's object name, so background and rounding apply to the frame and
  // not to its child labels.
  bubble->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: 12px; }")
                            .arg(bubble->objectName(), (m.mine ? s.primaryContainer : s.surfaceVariant).name()));
  auto* v = new QVBoxLayout(bubble);
  v->setContentsMargins(kEntryPadding, 8, kEntryPadding, 8);
  v->setSpacing(2);
  const Qt::Alignment side = m.mine ? Qt::AlignRight : Qt::AlignLeft;
  auto* text = new FittedText(m.text, bubble);
  text->setObjectName(QStringLiteral("text"));
  // Plain text, so message content is shown as typed and not read as rich text.
  text->setTextFormat(Qt::PlainText);
  text->setMaximumWidth(kBubbleWidth - kEntryPadding * 2);
  text->setAlignment(side);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                          .arg((m.mine ? s.onPrimaryContainer : s.onSurface).name()));
  auto* time = smallLabel(new QLabel(clock(m.time), bubble), s);
  time->setObjectName(QStringLiteral("time"));
  time->setAlignment(side);
  v->addWidget(text);
  v->addWidget(time);
  return placed(bubble, m.mine);
}

// Builds a transfer tile whose look follows its state. A failed transfer takes the error colours
// and icon. A done transfer shows a done icon and Sent or Received. Anything else shows a progress
// bar and a byte count. Own transfers sit at the right edge, incoming ones at the left.
QWidget* ChatPanel::makeTile(const FileTransfer& t) {
  const ColorScheme s = AppTheme::schemeFor(palette());
  const bool failed = t.state == FileTransferState::failed;
  const bool done = t.state == FileTransferState::done;
  auto* tile = new QFrame();
  tile->setObjectName(QStringLiteral("transferTile"));
  tile->setMaximumWidth(kTileWidth);
  // Failed wins over direction; otherwise incoming tiles take surfaceVariant like peer bubbles and
  // own ones primaryContainer like own bubbles.
  const QColor fill = failed ? s.errorContainer : t.incoming ? s.surfaceVariant : s.primaryContainer;
  tile->setStyleSheet(QStringLiteral("QFrame#transferTile { background: %1; border-radius: 12px; }").arg(fill.name()));
  auto* v = new QVBoxLayout(tile);
  v->setContentsMargins(kEntryPadding, 8, kEntryPadding, 8);
  v->setSpacing(4);
  auto* first = new QHBoxLayout();
  const QString iconName = failed ? QStringLiteral("error")
                           : done ? QStringLiteral("done")
                                  : (t.incoming ? QStringLiteral("download") : QStringLiteral("upload"));
  auto* icon = new QLabel(tile);
  icon->setObjectName(QStringLiteral("icon"));
  // The icon's name is kept as a property so its state can be read without comparing pixmaps.
  icon->setProperty("icon", iconName);
  icon->setPixmap(materialIcon(iconName, failed ? s.onErrorContainer : s.onSurface).pixmap(18, 18));
  auto* name = new QLabel(tile);
  name->setObjectName(QStringLiteral("name"));
  name->setTextFormat(Qt::PlainText);
  QFont nf = name->font();
  nf.setWeight(QFont::DemiBold);
  name->setFont(nf);
  // An empty name shows as "file"; the full name stays in the tooltip while the label is elided to
  // 260 - 60 = 200 pixels.
  const QString shown = t.name.isEmpty() ? QStringLiteral("file") : t.name;
  name->setText(QFontMetrics(nf).elidedText(shown, Qt::ElideRight, kTileWidth - 60));
  name->setToolTip(shown);
  name->setStyleSheet(QStringLiteral("background: transparent;"));
  first->addWidget(icon);
  first->addWidget(name, 1);
  v->addLayout(first);
  if (!failed && !done) {
    auto* bar = new QProgressBar(tile);
    bar->setObjectName(QStringLiteral("progress"));
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    // A known fraction is scaled to 0..1000, so the bar moves in tenths of a percent: 524288 of
    // 3145728 is 1/6, drawn as 167.
    if (const auto f = t.fraction()) {
      bar->setRange(0, 1000);
      bar->setValue(static_cast<int>(std::lround(*f * 1000)));
    } else {
      bar->setRange(0, 0);  // no total known: indeterminate
    }
    v->addWidget(bar);
  }
  QString status;
  // A failed transfer shows its error text, or a generic message when there is none or it is
  // empty. In progress, a total below 1 means unknown, so only the done count shows ("0 B");
  // otherwise the status reads "done of total", such as "512 KB of 3.0 MB".
  if (failed) status = t.error.value_or(QString()).isEmpty() ? QStringLiteral("Transfer failed") : *t.error;
  else if (done) status = t.incoming ? QStringLiteral("Received") : QStringLiteral("Sent");
  else status = t.total < 1 ? bytes(t.done) : bytes(t.done) + QStringLiteral(" of ") + bytes(t.total);
  auto* statusLabel = smallLabel(new FittedText(status, tile), s);
  statusLabel->setObjectName(QStringLiteral("status"));
  statusLabel->setMaximumWidth(kTileWidth - kEntryPadding * 2);
  v->addWidget(statusLabel);
  // Only a finished incoming transfer that knows its path gets an Open folder button.
  if (done && t.incoming && t.path) {
    auto* open = new QPushButton(materialIcon(QStringLiteral("folder"), s.primary), QStringLiteral("Open folder"), tile);
    open->setObjectName(QStringLiteral("openFolderButton"));
    open->setAccessibleName(QStringLiteral("Open folder"));
    open->setProperty("textButton", true);
    // The path is copied into the lambda, so the button does not depend on the FileTransfer
    // outliving this call; a failed open shows a snack bar with the opener's error text.
    connect(open, &QPushButton::clicked, this, [this, path = *t.path] {
      if (auto r = opener_(path); !r) SnackBar::show(this, QStringLiteral("Could not open: ") + r.error());
    });
    v->addWidget(open, 0, Qt::AlignLeft);
  }
  return placed(tile, !t.incoming);
}

// Deferred by a zero-delay timer so the new row is laid out and the scroll bar's maximum includes
// it; the QPointer drops the call if the panel is gone when it fires.
void ChatPanel::scrollToEnd() {
  QPointer<ChatPanel> self(this);
  // After the new entry has been laid out, so the maximum includes it.
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    QScrollBar* bar = self->scroll_->verticalScrollBar();
    // Parented to the bar and deleted when stopped, it glides the value to the maximum over 200
    // ms.
    auto* anim = new QPropertyAnimation(bar, "value", bar);
    anim->setDuration(200);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    anim->setEndValue(bar->maximum());
    anim->start(QAbstractAnimation::DeleteWhenStopped);
  });
}

// Trims before sending, so text of only spaces sends nothing and stays in the field. Otherwise the
// trimmed text goes to onSend_ and the field clears: "  hello\nthere " is sent as "hello\nthere".
void ChatPanel::send() {
  const QString text = input_->toPlainText().trimmed();
  if (text.isEmpty()) return;
  if (onSend_) onSend_(text);
  input_->clear();
}

// While a pick is pending, the button is disabled and its icon cleared so the spinner drawn over
// its centre is what shows. The spinner is recentred on every call from the button's current size;
// a 40 px wide button would place it at x = (40 - 16) / 2 = 12.
void ChatPanel::setPicking(bool on) {
  picking_ = on;
  attach_->setEnabled(!on);
  attach_->setIcon(on ? QIcon() : materialIcon(QStringLiteral("attach"), AppTheme::schemeFor(palette()).onSurfaceVariant));
  spinner_->move((attach_->width() - spinner_->width()) / 2, (attach_->height() - spinner_->height()) / 2);
  spinner_->setVisible(on);
}

// Ignores calls while a pick is open, so at most one picker runs at a time.
void ChatPanel::attach() {
  if (picking_) return;
  setPicking(true);
  QPointer<ChatPanel> self(this);
  // The continuation runs in this object's context. An error is logged and shown, an empty path is
  // a cancel and sends nothing, and a path goes to onSendFile_. Picking is cleared in every
  // branch, so the button is re-enabled after any answer.
  picker_(this).then(this, [self](const std::expected<QString, QString>& picked) {
    if (!self) return;
    if (!picked) {
      debugLog(QStringLiteral("[chat] file picker failed: ") + picked.error());
      SnackBar::show(self, QStringLiteral("Could not open the file picker: ") + picked.error());
    } else if (!picked->isEmpty() && self->onSendFile_) {
      self->onSendFile_(*picked);
    }
    self->setPicking(false);
  });
}

// Enter or keypad Enter without Shift sends and is consumed, so no newline is inserted; with Shift
// the key passes on and the edit inserts a line break.
bool ChatPanel::eventFilter(QObject* watched, QEvent* e) {
  if (watched == input_ && e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    // Enter sends; Shift+Enter starts a new line.
    if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && !(k->modifiers() & Qt::ShiftModifier)) {
      send();
      return true;
    }
  }
  return QFrame::eventFilter(watched, e);
}

// Counts visual lines across all blocks, wrapped lines included, and a block without a layout
// counts as one. The count is clamped to 1..4 and turned into a fixed height: line spacing per
// line, plus the document margin and frame width on both sides, plus 4. Three short paragraphs and
// one that wraps onto two lines give 5, clamped to 4.
void ChatPanel::fitInput() {
  // One line at first, growing with the text up to four.
  int lines = 0;
  for (QTextBlock b = input_->document()->begin(); b.isValid(); b = b.next())
    lines += std::max(1, b.layout() ? b.layout()->lineCount() : 1);
  lines = std::clamp(lines, 1, kInputLines);
  const int margins = static_cast<int>(input_->document()->documentMargin() * 2) + input_->frameWidth() * 2;
  input_->setFixedHeight(lines * input_->fontMetrics().lineSpacing() + margins + 4);
}

// Binary units: KB are rounded to whole numbers, MB and GB keep one decimal. 1048575 is one byte
// under 1 MB, so it shows as 1024 KB; 1572864 / 1048576 gives 1.5 MB.
QString ChatPanel::bytes(qint64 n) {
  constexpr qint64 kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  if (n >= kGb) return QString::number(static_cast<double>(n) / kGb, 'f', 1) + QStringLiteral(" GB");
  if (n >= kMb) return QString::number(static_cast<double>(n) / kMb, 'f', 1) + QStringLiteral(" MB");
  if (n >= kKb) return QString::number(std::llround(static_cast<double>(n) / kKb)) + QStringLiteral(" KB");
  return QString::number(n) + QStringLiteral(" B");
}

// 24-hour hours and minutes, zero-padded: 9:05 in the morning shows as 09:05.
QString ChatPanel::clock(const QDateTime& time) { return time.toString(QStringLiteral("HH:mm")); }

}  // namespace zelk::app
