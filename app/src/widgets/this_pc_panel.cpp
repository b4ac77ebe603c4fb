/*
 * Card showing this PC's ID, fingerprint, hosting status and paired devices. The constructor
 * builds the widgets, wires the buttons, and subscribes to settings changes, host-session updates
 * and security notices; then load() fetches the ID and fingerprint. redraw() recomputes the
 * labels, dot and buttons from id_, fingerprintValue_, hostState_, hosting_ and the stored
 * password. maybeStartHosting hands the password to the service once. Each asynchronous callback
 * holds a QPointer and returns early if the panel has gone.
 */
#include "widgets/this_pc_panel.h"

#include "settings/app_state.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/monospace_font.h"
#include "util/format.h"
#include "widgets/access_password_dialog.h"
#include "widgets/labelled_field.h"
#include "widgets/paired_devices_list.h"
#include "widgets/pairing_dialog.h"
#include "widgets/snack_bar.h"
#include "widgets/status_dot.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QPromise>
#include <QVBoxLayout>

namespace zelk::app {

ThisPcPanel::ThisPcPanel(RemoteService& service, AppState& state, QWidget* parent,
                         std::chrono::milliseconds offlineRetry)
    : QFrame(parent), svc_(service), state_(state), retryInterval_(offlineRetry) {
  setObjectName(QStringLiteral("thisPcPanel"));
  setProperty("card", true);
  auto* card = new QVBoxLayout(this);
  card->setContentsMargins(16, 16, 16, 16);
  const ColorScheme scheme = AppTheme::schemeFor(palette());
  card->addWidget(cardHeading(QStringLiteral("computer"), QStringLiteral("This PC"), this));
  auto* idCaption = new QLabel(QStringLiteral("ID"), this);
  setInk(idCaption, "muted");
  card->addWidget(idCaption);
  auto* idRow = new QHBoxLayout();
  idLabel_ = new QLabel(this);
  idLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont idf = idLabel_->font();
  idf.setPointSizeF(idf.pointSizeF() * 1.8);
  idf.setWeight(QFont::DemiBold);
  idf.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
  idLabel_->setFont(idf);
  copy_ = iconButton(QStringLiteral("copyId"), QStringLiteral("Copy ID"), QStringLiteral("copy"), scheme.onSurfaceVariant,
                     this);
  idRow->addWidget(idLabel_);
  idRow->addWidget(copy_);
  idRow->addStretch(1);
  card->addLayout(idRow);
  fingerprint_ = new QLabel(this);
  QFont mono = monospaceFont();
  mono.setPointSizeF(font().pointSizeF() * 0.85);
  fingerprint_->setFont(mono);
  setInk(fingerprint_, "muted");
  card->addWidget(fingerprint_);

  auto* statusRow = new QHBoxLayout();
  dot_ = new StatusDot(false, false, 10, this);
  status_ = new QLabel(this);
  status_->setWordWrap(true);
  setPassword_ = new QPushButton(QStringLiteral("Set password"), this);
  setPassword_->setProperty("textButton", true);
  // Filled in the scheme's error colours (the style sheet's "danger" button).
  disconnect_ = new QPushButton(materialIcon(QStringLiteral("hangup"), scheme.onError), QStringLiteral("Disconnect"), this);
  disconnect_->setProperty("danger", true);
  statusRow->addWidget(dot_);
  statusRow->addWidget(status_, 1);
  statusRow->addWidget(setPassword_);
  statusRow->addWidget(disconnect_);
  card->addLayout(statusRow);
  pair_ = new QPushButton(materialIcon(QStringLiteral("link"), scheme.onPrimary), QStringLiteral("Pair a new device"), this);
  pair_->setProperty("filled", true);
  card->addWidget(pair_);
  auto* devicesTitle = new QLabel(QStringLiteral("Paired devices"), this);
  QFont tf = devicesTitle->font();
  tf.setPointSizeF(tf.pointSizeF() * 1.15);
  tf.setWeight(QFont::Medium);
  devicesTitle->setFont(tf);
  card->addWidget(devicesTitle);
  devices_ = new PairedDevicesList([this](const PairedDeviceInfo& d) { return remove(d); }, this);
  card->addWidget(devices_);

  connect(copy_, &QToolButton::clicked, this, [this] {
    // This copies id_ passed through stripSpaces, not the label's text, which goes through
    // groupId.
    QGuiApplication::clipboard()->setText(stripSpaces(id_));
    SnackBar::show(this, QStringLiteral("ID copied"), std::chrono::seconds(1));
  });
  connect(setPassword_, &QPushButton::clicked, this, [this] { setPassword(); });
  connect(pair_, &QPushButton::clicked, this, &ThisPcPanel::pair);
  connect(disconnect_, &QPushButton::clicked, this, &ThisPcPanel::disconnectHost);
  retry_.setSingleShot(true);
  // The single-shot retry timer runs load again; it is started only when the ID comes back as
  // "offline".
  connect(&retry_, &QTimer::timeout, this, &ThisPcPanel::load);

  // Every settings change redraws the card and may start hosting, for example right after a
  // password has been stored.
  connect(&state_, &AppState::changed, this, [this] {
    redraw();
    maybeStartHosting();
  });
  // Each session update is stored before the redraw, because redraw reads hostState_; then the
  // device list is fetched again.
  hostSession_ = svc_.hostSession().listen(this, [this](const HostSessionState& s) {
    hostState_ = s;
    redraw();
    refreshDevices();
  });
  notices_ = svc_.securityNotices().listen(this, [this](const SecurityNotice& n) { onNotice(n); });
  redraw();
  load();
}

ThisPcPanel::~ThisPcPanel() {
  // The timer is stopped and the subscriptions cancelled so no callback runs against a panel being
  // destroyed.
  retry_.stop();
  hostEvents_.cancel();
  hostSession_.cancel();
  notices_.cancel();
}

void ThisPcPanel::load() {
  QPointer<ThisPcPanel> self(this);
  svc_.myId().then(this, [self](const QString& id) {
    if (!self) return;
    // The fingerprint is requested only after the ID arrives, so both are stored and drawn
    // together.
    self->svc_.fingerprint().then(self.data(), [self, id](const QString& fp) {
      if (!self) return;
      self->id_ = id;
      self->fingerprintValue_ = fp;
      self->redraw();
      self->refreshDevices();
      self->maybeStartHosting();
      // While the service keeps reporting "offline", each load schedules another one after
      // retryInterval_.
      if (id == QStringLiteral("offline")) self->retry_.start(self->retryInterval_);
    });
  });
}

void ThisPcPanel::maybeStartHosting() {
  // hosting_ stops a second hand-over while one is pending or has succeeded.
  if (hosting_) return;
  const QString pw = state_.accessPassword();
  if (pw.isEmpty()) return;
  // Counted as started while the password is handed over.
  hosting_ = true;
  QPointer<ThisPcPanel> self(this);
  svc_.setSessionPassword(pw).then(this, [self](Done done) {
    if (!self) return;
    if (!done) {
      // Tried again at the next settings change or reload.
      self->hosting_ = false;
      return;
    }
    // The host-event subscription is kept in hostEvents_ until the destructor; its handler ignores
    // every event.
    self->hostEvents_ = self->svc_.hostEvents().listen(self.data(), [](const HostEvent&) {});
    self->redraw();
  });
}

void ThisPcPanel::refreshDevices() {
  QPointer<ThisPcPanel> self(this);
  svc_.pairedDevices().then(this, [self](const QList<PairedDeviceInfo>& list) {
    if (self) self->devices_->setDevices(list);
  });
}

void ThisPcPanel::onNotice(const SecurityNotice& notice) {
  // Pairing notices only refresh the list; any other notice is shown for 8 s.
  if (notice.kind == SecurityNoticeKind::paired) refreshDevices();
  else SnackBar::show(this, notice.text, std::chrono::seconds(8));
}

void ThisPcPanel::redraw() {
  idLabel_->setText(groupId(id_));
  fingerprint_->setText(QStringLiteral("Fingerprint ") + fingerprintValue_);
  fingerprint_->setVisible(!fingerprintValue_.isEmpty());
  // Both buttons are hidden first, and each branch shows only the one it needs.
  setPassword_->hide();
  disconnect_->hide();
  // An active session takes precedence over the password state.
  if (hostState_.active) {
    dot_->setState(true, false);
    status_->setText(QStringLiteral("Connected: ") + hostState_.peerName);
    setInk(status_, "");
    disconnect_->show();
  } else if (state_.hasAccessPassword()) {
    // Ready needs a finished hand-over and a real ID; "offline" and "…" mean there is no usable
    // ID.
    const bool ready = hosting_ && id_ != QStringLiteral("offline") && id_ != QStringLiteral("…");
    dot_->setState(ready, false);
    status_->setText(ready ? QStringLiteral("Ready for remote access") : QStringLiteral("Connecting…"));
    setInk(status_, ready ? "ready" : "outline");
  } else {
    // With no password the dot is on with a warning, so it is amber and glows.
    dot_->setState(true, true);
    status_->setText(QStringLiteral("Set an access password to allow remote access"));
    setInk(status_, "warn");
    setPassword_->show();
  }
}

void ThisPcPanel::setPassword(std::function<void()> then) {
  QPointer<ThisPcPanel> self(this);
  showAccessPasswordDialog(this, false).then(this, [self, then](std::optional<QString> pw) {
    if (!self) return;
    if (!pw) {
      // then also runs when the dialog is cancelled; pair()'s open callback then finds no password
      // and does nothing.
      if (then) then();
      return;
    }
    self->state_.setAccessPassword(*pw).then(self.data(), [self, then] {
      if (self && then) then();
    });
  });
}

void ThisPcPanel::pair() {
  QPointer<ThisPcPanel> self(this);
  auto open = [self] {
    if (!self || !self->state_.hasAccessPassword()) return;
    showPairingDialog(self, self->id_, self->svc_).then(self.data(), [self](std::optional<QString> name) {
      if (!self || !name) return;
      SnackBar::show(self, *name + QStringLiteral(" is now paired"));
      self->refreshDevices();
    });
  };
  // Pairing needs an access password. Without one, the password dialog opens first, and open
  // checks again once it closes.
  if (!state_.hasAccessPassword()) setPassword(open);
  else open();
}

void ThisPcPanel::disconnectHost() {
  QPointer<ThisPcPanel> self(this);
  svc_.endHostSession().then(this, [self](bool ended) {
    if (self && !ended) SnackBar::show(self, QStringLiteral("No device is connected."));
  });
}

QFuture<void> ThisPcPanel::remove(const PairedDeviceInfo& device) {
  QPointer<ThisPcPanel> self(this);
  // The returned future lets PairedDevicesList wait on the removal. The list is fetched again
  // whether or not the unpairing succeeded.
  return svc_.unpairDevice(device.key).then(this, [self, device](Done done) {
    if (!self) return;
    if (!done)
      SnackBar::show(self, QStringLiteral("Couldn't remove ") + device.name + QStringLiteral(": ") + done.error().message);
    self->refreshDevices();
  });
}

}  // namespace zelk::app
