/*
 * Builds and runs the page for one open remote session: the constructor lays out a toolbar, a row
 * with the remote view and a fixed-width side frame, a status bar, and a scrim overlay that holds
 * the drawer sheet. One ChatPanel is created and `arrange` moves it between the side frame and the
 * drawer sheet whenever the width crosses the threshold. State lives in a few fields (`quality_`,
 * `monitor_`, `chatVisible_`, `stats_`), and `redraw` is the single place that copies them into
 * labels, menu checks and the chat button. The `leaving_` flag is shared by the Disconnect
 * controls, the session's `ended` continuation and the destructor, so the session is disconnected
 * at most once and `closing` is emitted at most once.
 */
#include "screens/session_screen.h"

#include "theme/app_theme.h"
#include "theme/icons.h"
#include "widgets/confirm_dialog.h"
#include "widgets/remote_video_view.h"
#include "widgets/snack_bar.h"

#include <QActionGroup>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

namespace zelk::app {
namespace {

// Width of the side panel, and also the widest the drawer sheet gets; `placeDrawer` leaves at
// least 56 pixels of scrim beside it.
constexpr int kSidePanelWidth = 320;

// The same text labels the quality menu items and the status bar's quality label; a value outside
// the three cases yields an empty string.
QString qualityName(QualityPreset q) {
  switch (q) {
    case QualityPreset::speed: return QStringLiteral("Speed");
    case QualityPreset::balanced: return QStringLiteral("Balanced");
    case QualityPreset::quality: return QStringLiteral("Quality");
  }
  return {};
}

// Any other path, such as one still being set up, gets "help". `redraw` compares this name with
// the label's "icon" property, so the pixmap is only rendered again when the name changes.
QString linkIconFor(const QString& path) {
  if (path == QLatin1String("relay")) return QStringLiteral("cloud");
  if (path == QLatin1String("direct") || path == QLatin1String("direct-lan")) return QStringLiteral("lan");
  return QStringLiteral("help");
}

// Prefers the readable message and falls back to the error code when the message is empty.
QString errorText(const ZelkError& e) { return e.message.isEmpty() ? e.code : e.message; }

// The drawer's backdrop: dims the page; a press on it beside the sheet closes
// the drawer (presses on the sheet's background arrive here too).
class Scrim : public QWidget {
 public:
  using QWidget::QWidget;
  // Run for presses outside the sheet; the constructor sets it to close the drawer.
  std::function<void()> onPress;
  // The sheet is a child of the scrim, so its geometry is already in the scrim's coordinates and
  // can be tested directly against the press position.
  QWidget* sheet = nullptr;

 protected:
  // A translucent black fill over the whole page, which dims everything behind the drawer.
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0, 0, 0, 0x60)); }
  // The press is accepted in every case so it does not travel on to the page beneath the scrim.
  void mousePressEvent(QMouseEvent* e) override {
    e->accept();
    if (sheet && sheet->geometry().contains(e->position().toPoint())) return;
    if (onPress) onPress();
  }
};

}  // namespace

// The builders must run before `setTabOrder` and `redraw`, because they create the buttons and
// labels those calls use. The view's callbacks capture the raw session pointer, so the view itself
// holds no ownership of the session.
SessionScreen::SessionScreen(SessionPtr session, ChatPanel::FilePicker picker, QWidget* parent)
    : QWidget(parent), session_(std::move(session)) {
  setObjectName(QStringLiteral("sessionPage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(buildToolbar());

  auto* body = new QWidget(this);
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // The view reports pointer input as (x, y, buttons, scroll), while the session takes (buttons,
  // x, y, scroll); the lambda reorders the arguments.
  view_ = new RemoteVideoView(
      session_->frames(), session_->pcId(),
      [s = session_.get()](double x, double y, int buttons, double scroll) { s->sendPointer(buttons, x, y, scroll); },
      [s = session_.get()](quint32 usage, bool down, quint32 mods) { s->sendKey(usage, down, mods); }, body);
  // Stretch 1 gives the view all the width the fixed 320-pixel side frame does not use.
  row->addWidget(view_, 1);
  side_ = new QFrame(body);
  side_->setObjectName(QStringLiteral("chatSide"));
  side_->setFixedWidth(kSidePanelWidth);
  side_->setAutoFillBackground(true);
  // The border colour is taken from the theme once, at construction.
  side_->setStyleSheet(QStringLiteral("QFrame#chatSide { border-left: 1px solid %1; }")
                           .arg(AppTheme::schemeFor(palette()).outlineVariant.name()));
  auto* sideLayout = new QVBoxLayout(side_);
  sideLayout->setContentsMargins(0, 0, 0, 0);
  row->addWidget(side_);
  outer->addWidget(body, 1);
  outer->addWidget(buildStatusBar());

  // The scrim is a child of the page but is not in any layout, so it floats over the toolbar, body
  // and status bar; `placeDrawer` sets its geometry.
  auto* scrim = new Scrim(this);
  scrim->setObjectName(QStringLiteral("chatDrawer"));
  scrim->onPress = [this] { openDrawer(false); };
  drawer_ = scrim;
  drawerPanel_ = new QFrame(drawer_);
  scrim->sheet = drawerPanel_;
  drawerPanel_->setAutoFillBackground(true);
  auto* drawerLayout = new QVBoxLayout(drawerPanel_);
  drawerLayout->setContentsMargins(0, 0, 0, 0);
  // The drawer stays hidden until `openDrawer(true)`. Escape presses that nothing inside the sheet
  // consumes propagate up to the scrim, where `eventFilter` closes the drawer.
  drawer_->hide();
  drawer_->installEventFilter(this);

  // The panel starts in the side frame. Its close callback only hides the chat, and file sends go
  // through `sendFile` so failures can be reported on this page.
  panel_ = new ChatPanel(
      session_->chatLog(), [s = session_.get()](const QString& text) { s->sendChat(text); },
      [this](const QString& path) { sendFile(path); }, [this] { hideChat(); },
      QStringLiteral("Message the customer…"), std::move(picker), side_);
  sideLayout->addWidget(panel_);

  // An explicit chain runs from the toolbar to the view and then into the chat panel. Whichever
  // Disconnect control `arrange` hides is skipped by Tab, so the chain works at both widths.
  setTabOrder(monitorButton_, qualityButton_);
  setTabOrder(qualityButton_, rebootButton_);
  setTabOrder(rebootButton_, chat_);
  setTabOrder(chat_, disconnect_);
  setTabOrder(disconnect_, disconnectIcon_);
  setTabOrder(disconnectIcon_, view_);
  setTabOrder(view_, panel_->attachButton());

  // `stats_` stays empty until the first report, and until then `redraw` shows dashes. Each report
  // also refreshes the link path, because `redraw` reads it from the session.
  statsSub_ = session_->stats().listen(this, [this](const SessionStats& s) {
    stats_ = s;
    redraw();
  });
  // The QPointer covers the page being deleted before the end arrives. The `leaving_` check means
  // that after a user disconnect, which sets the flag first, no second `closing` with the
  // session's reason follows.
  QPointer<SessionScreen> self(this);
  session_->ended().then(this, [self](const QString& reason) {
    if (!self || self->leaving_) return;
    self->leaving_ = true;
    emit self->closing(reason);
  });
  // At this first `arrange` call `wide_` is empty, so it always decides where the panel goes and
  // which Disconnect control shows.
  redraw();
  arrange();
}

// The subscription is cancelled first so no stats callback reaches a page that is being torn down.
// Disconnect is only sent when neither the user nor the session has already ended things; the test
// expects the order down, up, disconnect.
SessionScreen::~SessionScreen() {
  statsSub_.cancel();
  // Keys still held go up while the session is still there (the view itself
  // goes only after this page has let the session go).
  view_->releaseKeys();
  if (!leaving_) {
    leaving_ = true;
    session_->disconnect();
  }
}

// The icon is tinted with the palette's ButtonText colour. With a menu, InstantPopup opens the
// menu on any click; without one, the result is a plain clickable button, as used for chat and the
// icon Disconnect.
QToolButton* SessionScreen::menuButton(const QString& name, const QString& tip, const QString& icon, QMenu* menu) {
  auto* b = iconButton(name, tip, icon, palette().color(QPalette::ButtonText), this);
  if (menu) {
    b->setMenu(menu);
    b->setPopupMode(QToolButton::InstantPopup);
  }
  return b;
}

QWidget* SessionScreen::buildToolbar() {
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("sessionToolbar"));
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(12, 6, 12, 6);
  // An Ignored horizontal policy lets the layout squeeze the title below its text width.
  // `elideTitle`, triggered by the event filter on resize, then fits the full text into whatever
  // width is left, down to 40 pixels.
  auto* dot = new QLabel(QStringLiteral("\u25CF"), bar);
  dot->setStyleSheet(QStringLiteral("color: #22c55e;"));
  titleText_ = QStringLiteral("Session · ") + session_->pcId();
  title_ = new QLabel(titleText_, bar);
  title_->setObjectName(QStringLiteral("sessionTitle"));
  title_->setTextFormat(Qt::PlainText);
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  title_->setMinimumWidth(40);
  title_->installEventFilter(this);
  h->addWidget(dot);
  h->addWidget(title_, 1);

  auto* monitorMenu = new QMenu(bar);
  monitorMenu->setObjectName(QStringLiteral("monitorMenu"));
  // Each action's data holds its index, which `redraw` compares with `monitor_` to move the check.
  // The list of monitors is read only once, here.
  monitors_ = new QActionGroup(monitorMenu);
  const QStringList labels = session_->monitors();
  for (int i = 0; i < labels.size(); ++i) {
    QAction* a = monitorMenu->addAction(labels[i]);
    a->setCheckable(true);
    a->setChecked(i == monitor_);
    a->setData(i);
    monitors_->addAction(a);
    connect(a, &QAction::triggered, this, [this, i] { setMonitor(i); });
  }
  monitorButton_ = menuButton(QStringLiteral("monitorButton"), QStringLiteral("Switch monitor"),
                              QStringLiteral("monitor"), monitorMenu);

  auto* qualityMenu = new QMenu(bar);
  qualityMenu->setObjectName(QStringLiteral("qualityMenu"));
  qualities_ = new QActionGroup(qualityMenu);
  // The action data holds the preset as an int, so `redraw` can match it against `quality_`.
  for (QualityPreset q : {QualityPreset::speed, QualityPreset::balanced, QualityPreset::quality}) {
    QAction* a = qualityMenu->addAction(qualityName(q));
    a->setCheckable(true);
    a->setChecked(q == quality_);
    a->setData(static_cast<int>(q));
    qualities_->addAction(a);
    connect(a, &QAction::triggered, this, [this, q] { setQuality(q); });
  }
  qualityButton_ = menuButton(QStringLiteral("qualityButton"), QStringLiteral("Quality"), QStringLiteral("tune"), qualityMenu);

  auto* rebootMenu = new QMenu(bar);
  rebootMenu->setObjectName(QStringLiteral("rebootMenu"));
  // Both items go through the confirmation dialog in `reboot` before anything is sent.
  connect(rebootMenu->addAction(QStringLiteral("Reboot")), &QAction::triggered, this, [this] { reboot(false); });
  connect(rebootMenu->addAction(QStringLiteral("Reboot to Safe Mode")), &QAction::triggered, this,
          [this] { reboot(true); });
  rebootButton_ = menuButton(QStringLiteral("rebootButton"), QStringLiteral("Reboot"), QStringLiteral("restart"), rebootMenu);

  // This button has no menu, and `redraw` overwrites its tooltip straight away to match
  // `chatVisible_`.
  chat_ = menuButton(QStringLiteral("chatButton"), QStringLiteral("Hide chat"), QStringLiteral("chat"), nullptr);
  connect(chat_, &QToolButton::clicked, this, &SessionScreen::toggleChat);

  const ColorScheme scheme = AppTheme::schemeFor(palette());
  disconnect_ = new QPushButton(materialIcon(QStringLiteral("hangup"), scheme.onSecondaryContainer),
                                QStringLiteral("Disconnect"), bar);
  disconnect_->setObjectName(QStringLiteral("disconnectButton"));
  disconnect_->setAccessibleName(QStringLiteral("Disconnect"));
  disconnect_->setProperty("tonal", true);
  disconnectIcon_ = menuButton(QStringLiteral("disconnectIconButton"), QStringLiteral("Disconnect"),
                               QStringLiteral("hangup"), nullptr);
  disconnectIcon_->setIcon(materialIcon(QStringLiteral("hangup"), scheme.error));
  // Shared by both Disconnect controls. `leaving_` turns a second click into a no-op and also
  // stops the `ended` continuation from emitting again; the empty reason marks a user disconnect.
  auto leave = [this] {
    if (leaving_) return;
    leaving_ = true;
    session_->disconnect();
    emit closing(QString());
  };
  connect(disconnect_, &QPushButton::clicked, this, leave);
  connect(disconnectIcon_, &QToolButton::clicked, this, leave);

  // Both Disconnect controls are added to the toolbar; `arrange` shows exactly one of them,
  // depending on the width.
  for (QWidget* w : std::initializer_list<QWidget*>{monitorButton_, qualityButton_, rebootButton_, chat_, disconnect_,
                                                     disconnectIcon_})
    h->addWidget(w);
  return bar;
}

QWidget* SessionScreen::buildStatusBar() {
  const ColorScheme scheme = AppTheme::schemeFor(palette());
  auto* status = new QFrame(this);
  status->setObjectName(QStringLiteral("sessionStatusBar"));
  // A fixed 34-pixel height; the existing note explains why the scroll bars stay off inside it.
  status->setFixedHeight(34);
  status->setStyleSheet(QStringLiteral("QFrame#sessionStatusBar { background: %1; }").arg(scheme.surfaceVariant.name()));
  auto* row = new QHBoxLayout(status);
  row->setContentsMargins(12, 0, 12, 0);
  auto* scroller = new QScrollArea(status);
  scroller->setFrameShape(QFrame::NoFrame);
  // Scrolled by wheel or drag when narrow: a scroll bar in a 34-pixel bar
  // would cover the lower half of the texts.
  scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller->setFocusPolicy(Qt::NoFocus);
  // A resizable widget fills at least the viewport, and the trailing stretch keeps the items
  // packed at the left when there is spare room.
  scroller->setWidgetResizable(true);
  scroller->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* items = new QWidget(scroller);
  auto* itemRow = new QHBoxLayout(items);
  itemRow->setContentsMargins(0, 0, 0, 0);
  itemRow->setSpacing(6);
  const QColor ink = scheme.onSurfaceVariant;
  // Adds an icon and text label pair followed by a 10-pixel gap. The icon's name is stored as a
  // property so `redraw` and `linkIcon` can read back which pixmap is shown; the link icon starts
  // as "help" until `redraw` replaces it.
  auto stat = [&](const QString& icon, QLabel*& text, QLabel** iconOut = nullptr) {
    auto* i = new QLabel(items);
    i->setPixmap(materialIcon(icon, ink).pixmap(16, 16));
    i->setProperty("icon", icon);
    text = new QLabel(items);
    itemRow->addWidget(i);
    itemRow->addWidget(text);
    itemRow->addSpacing(10);
    if (iconOut) *iconOut = i;
  };
  stat(QStringLiteral("speed"), fps_);
  stat(QStringLiteral("ping"), rtt_);
  stat(QStringLiteral("data"), kbps_);
  stat(QStringLiteral("help"), link_, &linkIcon_);
  itemRow->addStretch(1);
  scroller->setWidget(items);
  row->addWidget(scroller, 1);
  // Sits outside the scroll area, so the quality name stays in view at the right even when the
  // figures have to scroll.
  qualityLabel_ = new QLabel(qualityName(quality_), status);
  qualityLabel_->setObjectName(QStringLiteral("qualityLabel"));
  row->addWidget(qualityLabel_);
  return status;
}

QMenu* SessionScreen::monitorMenu() const { return monitorButton_->menu(); }
QMenu* SessionScreen::qualityMenu() const { return qualityButton_->menu(); }
QMenu* SessionScreen::rebootMenu() const { return rebootButton_->menu(); }

// Before the first stats report this gives, for example, "— fps | — ms | — kbps | direct |
// Balanced".
QString SessionScreen::statusText() const {
  return QStringList{fps_->text(), rtt_->text(), kbps_->text(), link_->text(), qualityLabel_->text()}.join(
      QStringLiteral(" | "));
}

QString SessionScreen::linkIcon() const { return linkIcon_->property("icon").toString(); }

// Reports the side frame's visibility relative to this page, so it holds even while the page
// itself is not shown.
bool SessionScreen::sidePanelShown() const { return side_->isVisibleTo(this); }

// fps is rounded to the nearest integer, so 29.6 shows as "30 fps". Each figure shows a dash until
// stats arrive. Menu checks are re-derived from the fields every time, so the menus cannot drift
// from `monitor_` and `quality_`. While the chat is hidden, the chat button gets the badge
// property and the icon variant.
void SessionScreen::redraw() {
  const QString dash = QStringLiteral("—");
  fps_->setText((stats_ ? QString::number(std::lround(stats_->fps)) : dash) + QStringLiteral(" fps"));
  rtt_->setText((stats_ ? QString::number(stats_->rttMs) : dash) + QStringLiteral(" ms"));
  kbps_->setText((stats_ ? QString::number(stats_->kbps) : dash) + QStringLiteral(" kbps"));
  const QString path = session_->linkPath();
  link_->setText(path);
  const QString icon = linkIconFor(path);
  if (linkIcon_->property("icon").toString() != icon) {
    linkIcon_->setProperty("icon", icon);
    linkIcon_->setPixmap(materialIcon(icon, AppTheme::schemeFor(palette()).onSurfaceVariant).pixmap(16, 16));
  }
  qualityLabel_->setText(qualityName(quality_));
  for (QAction* a : monitors_->actions()) a->setChecked(a->data().toInt() == monitor_);
  for (QAction* a : qualities_->actions()) a->setChecked(a->data().toInt() == static_cast<int>(quality_));
  chat_->setToolTip(chatVisible_ ? QStringLiteral("Hide chat") : QStringLiteral("Show chat"));
  chat_->setAccessibleName(chat_->toolTip());
  chat_->setProperty("badge", !chatVisible_);
  chat_->setIcon(materialIcon(QStringLiteral("chat"), palette().color(QPalette::ButtonText), !chatVisible_));
}

// The page state and the display are updated before the session is told. The index is the menu
// position, so "Monitor 2" sends 1.
void SessionScreen::setMonitor(int index) {
  monitor_ = index;
  redraw();
  session_->setMonitor(static_cast<quint32>(index));
}

// As with monitors: the field and the display change first, then the preset goes to the session.
void SessionScreen::setQuality(QualityPreset preset) {
  quality_ = preset;
  redraw();
  session_->setQuality(preset);
}

// Both continuations check the QPointer and `leaving_`, because the page may be gone or the
// session ending by the time the dialog or the command answers. Success shows a 4-second snack
// bar; failure shows the error text with the default duration.
void SessionScreen::reboot(bool safeMode) {
  const QString title = safeMode ? QStringLiteral("Reboot into Safe Mode?") : QStringLiteral("Reboot remote PC?");
  const QString text =
      safeMode ? QStringLiteral("The remote machine will restart in Safe Mode with networking and reconnect automatically.")
               : QStringLiteral("The remote machine will restart and the session will reconnect automatically.");
  QPointer<SessionScreen> self(this);
  ConfirmDialog::ask(this, title, text, QStringLiteral("Reboot")).then(this, [self, safeMode](bool yes) {
    if (!self || !yes || self->leaving_) return;
    self->session_->reboot(safeMode).then(self.data(), [self](const Done& sent) {
      if (!self || self->leaving_) return;
      if (sent) SnackBar::show(self, QStringLiteral("Reboot command sent"), std::chrono::seconds(4));
      else SnackBar::show(self, QStringLiteral("Could not send the reboot command: ") + errorText(sent.error()));
    });
  });
}

// Only a failed offer is reported here; the progress and result of a successful send appear in the
// chat panel.
void SessionScreen::sendFile(const QString& path) {
  QPointer<SessionScreen> self(this);
  session_->sendFile(path).then(this, [self](const Done& offered) {
    if (!self || self->leaving_ || offered) return;
    SnackBar::show(self, QStringLiteral("Could not send the file: ") + errorText(offered.error()));
  });
}

// `wide_` is always set once the constructor's `arrange` has run. On a narrow page, showing the
// chat also opens the drawer; hiding it there only flips the flag and the badge.
void SessionScreen::toggleChat() {
  chatVisible_ = !chatVisible_;
  redraw();
  arrange();
  if (!*wide_ && chatVisible_) openDrawer(true);
}

void SessionScreen::hideChat() {
  chatVisible_ = false;
  redraw();
  arrange();  // in the drawer the panel stays until the drawer is closed
}

// For example, at 650 pixels the page is narrow but keeps the labelled Disconnect, and at 500 it
// switches to the icon button. The panel moves only when the side of the 720 threshold changes.
// Going wide closes any open drawer.
void SessionScreen::arrange() {
  const bool wide = width() >= kSidePanelFrom;
  const bool labelled = width() >= kLabelledDisconnectFrom;
  disconnect_->setVisible(labelled);
  disconnectIcon_->setVisible(!labelled);
  if (wide_ != wide) {
    wide_ = wide;
    // The one panel moves between the side and the drawer with its state.
    QWidget* home = wide ? side_ : drawerPanel_;
    if (panel_->parentWidget() != home) {
      // Reparenting hides the widget, hence the `show`. Focus that was inside the panel is handed
      // to the chat button rather than left on a widget that moved away.
      const bool hadFocus = panel_->isAncestorOf(QApplication::focusWidget());
      home->layout()->addWidget(panel_);
      panel_->show();
      if (hadFocus) chat_->setFocus();
    }
    if (wide) openDrawer(false);
  }
  side_->setVisible(wide && chatVisible_);
}

// Repeated calls with the same state do nothing. Opening raises the scrim above the page's other
// children and focuses the chat input; closing returns focus to the chat button only if focus was
// inside the drawer.
void SessionScreen::openDrawer(bool open) {
  if (drawerOpen_ == open) return;
  drawerOpen_ = open;
  if (open) {
    placeDrawer();
    drawer_->show();
    drawer_->raise();
    panel_->input()->setFocus(Qt::OtherFocusReason);
  } else {
    const bool hadFocus = drawer_->isAncestorOf(QApplication::focusWidget());
    drawer_->hide();
    if (hadFocus) chat_->setFocus(Qt::OtherFocusReason);
  }
}

// For a 650-pixel page the sheet is 320 wide at x 330. For a 300-pixel page it is 244 wide at x
// 56, and the width bottoms out at 0.
void SessionScreen::placeDrawer() {
  drawer_->setGeometry(rect());
  const int w = std::min(kSidePanelWidth, std::max(0, width() - 56));
  drawerPanel_->setGeometry(width() - w, 0, w, height());
}

// Elides from the full `titleText_`, not from the label's current text, so widening the page
// brings back the whole title.
void SessionScreen::elideTitle() {
  title_->setText(title_->fontMetrics().elidedText(titleText_, Qt::ElideRight, title_->width()));
}

// Keeps an open drawer covering the whole page after each size change.
void SessionScreen::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  arrange();
  if (drawerOpen_) placeDrawer();
}

bool SessionScreen::eventFilter(QObject* watched, QEvent* e) {
  if (watched == title_ && e->type() == QEvent::Resize) elideTitle();
  // Escape reaching the scrim closes the drawer and is consumed, so it goes no further.
  if (watched == drawer_ && e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
    openDrawer(false);
    return true;
  }
  return QWidget::eventFilter(watched, e);
}

}  // namespace zelk::app
