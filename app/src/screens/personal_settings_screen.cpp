/*
 * Builds the Settings page as one scrolling column of titled sections and connects each control to
 * AppState, the remote service or the agent installer. Every value shown is written by redraw(),
 * which reads AppState together with the page's busy_, serviceOn_ and fingerprint text. redraw()
 * runs at construction, on AppState::changed and after each asynchronous step. Asynchronous
 * continuations hold a QPointer to the page and return early once it is gone. Turning the service
 * on or off goes through a password check, a confirmation, the busy state, an install or uninstall
 * and then restart_; busy_ is cleared only when that chain does not end in a restart.
 */
#include "screens/personal_settings_screen.h"

#include "build_config.h"
#include "platform/agent_installer.h"
#include "service/core_remote_service.h"
#include "settings/app_state.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/monospace_font.h"
#include "widgets/access_password_dialog.h"
#include "widgets/confirm_dialog.h"
#include "widgets/labelled_field.h"
#include "widgets/list_entry.h"
#include "widgets/note_box.h"
#include "widgets/snack_bar.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace zelk::app {
namespace {

// Section headings are 15% larger than the base font, medium weight, with 12 px above and 4 px
// below.
QLabel* title(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setPointSizeF(f.pointSizeF() * 1.15);
  f.setWeight(QFont::Medium);
  l->setFont(f);
  setInk(l, "primary");
  l->setContentsMargins(0, 12, 0, 4);
  return l;
}

QLabel* subtitle(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  setInk(l, "muted");
  return l;
}

// An entry that shows something, with an optional control at its end.
ListEntry* entry(const QString& icon, const QString& titleText, QWidget* trailing, QWidget* parent) {
  auto* e = new ListEntry(icon, titleText, parent);
  e->setTappable(false);
  if (trailing) e->setTrailing(trailing);
  return e;
}

}  // namespace

PersonalSettingsScreen::PersonalSettingsScreen(RemoteService& service, bool realEngine, AppState& state,
                                               AgentInstaller& installer, bool serviceInstalled,
                                               std::function<bool()> restart, QWidget* parent)
    : QWidget(parent),
      svc_(service),
      realEngine_(realEngine),
      state_(state),
      installer_(installer),
      restart_(std::move(restart)),
      serviceOn_(serviceInstalled) {
  setObjectName(QStringLiteral("settingsPage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* area = new QScrollArea(this);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  // Not a Tab stop of its own: it would take the first Tab and show nothing.
  // It still scrolls to whichever entry the keyboard reaches.
  area->setFocusPolicy(Qt::NoFocus);
  outer->addWidget(area);
  auto* body = new QWidget(area);
  area->setWidget(body);
  auto* list = new QVBoxLayout(body);
  list->setContentsMargins(16, 16, 16, 16);
  list->setAlignment(Qt::AlignTop);

  // The scheme is taken from the palette once, at construction, and gives the save buttons their
  // icon colour.
  const ColorScheme scheme = AppTheme::schemeFor(palette());
  list->addWidget(title(QStringLiteral("This device"), body));
  saveName_ = iconButton(QStringLiteral("saveName"), QStringLiteral("Save"), QStringLiteral("save"), scheme.primary, body);
  // The Save button is the field's trailing control, so it sits at the end of the field's row.
  name_ = addLabelledField(list, QStringLiteral("This device's name"), QStringLiteral("badge"), body, saveName_);
  list->addWidget(subtitle(QStringLiteral("Shown on the PCs this device pairs with."), body));

  list->addWidget(title(QStringLiteral("Remote access"), body));
  password_ = new ListEntry(QStringLiteral("lock"), {}, body);
  passwordSub_ = password_->addSubtitle({});
  list->addWidget(password_);
  // Its visibility is set in redraw(), from whether the secrets are kept only in memory.
  keyringNote_ = subtitle(QStringLiteral("No keyring is available, so passwords are kept only until Brevane closes."), body);
  list->addWidget(keyringNote_);
  start_ = new ToggleSwitch(body);
  start_->setAccessibleName(QStringLiteral("Start when I log in"));
  auto* start = entry(QStringLiteral("login"), QStringLiteral("Start when I log in"), start_, body);
  start->addSubtitle(QStringLiteral("Launches minimized to the system tray at sign-in."));
  list->addWidget(start);
  service_ = new ToggleSwitch(body);
  service_->setAccessibleName(QStringLiteral("Run as a system service"));
  auto* serviceEntry = entry(QStringLiteral("service"), QStringLiteral("Run as a system service"), service_, body);
  serviceSub_ = serviceEntry->addSubtitle({});
  list->addWidget(serviceEntry);

  list->addWidget(title(QStringLiteral("Server"), body));
  saveAddr_ = iconButton(QStringLiteral("saveAddr"), QStringLiteral("Save"), QStringLiteral("save"), scheme.primary, body);
  addr_ = addLabelledField(list, QStringLiteral("Rendezvous server (host:port)"), QStringLiteral("dns"), body, saveAddr_);
  // When the field is empty, the placeholder shows the built-in rendezvous address, which is also
  // what an empty save stores (see the test).
  addr_->setPlaceholderText(QString::fromUtf8(build::kRendezvousAddr));
  addr_->setInputMethodHints(Qt::ImhUrlCharactersOnly);

  about_ = new ListEntry(QStringLiteral("info"), QStringLiteral("About"), body);
  list->addWidget(about_);
  auto* fingerprint = entry(QStringLiteral("fingerprint"), QStringLiteral("This device's fingerprint"), nullptr, body);
  const QFont mono = monospaceFont();
  fingerprint_ = fingerprint->addSubtitle({}, &mono);
  fingerprint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Cleared explicitly so the label receives mouse events, which the selectable fingerprint text
  // needs.
  fingerprint_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  list->addWidget(fingerprint);

  // Initial values come from state; each save reads them back the same way.
  name_->setText(state_.deviceName());
  addr_->setText(state_.rendezvousAddr());

  connect(saveName_, &QToolButton::clicked, this, &PersonalSettingsScreen::saveName);
  connect(name_, &QLineEdit::returnPressed, this, &PersonalSettingsScreen::saveName);
  connect(saveAddr_, &QToolButton::clicked, this, &PersonalSettingsScreen::saveAddr);
  connect(addr_, &QLineEdit::returnPressed, this, &PersonalSettingsScreen::saveAddr);
  connect(password_, &ListEntry::clicked, this, &PersonalSettingsScreen::changePassword);
  connect(start_, &ToggleSwitch::clicked, this, [this](bool on) {
    QPointer<PersonalSettingsScreen> self(this);
    // The switch follows the stored flag, which changes only when the entry was written.
    state_.setUnattended({.startupEntry = on}).then(this, [self] {
      if (self) self->redraw();
    });
  });
  connect(service_, &ToggleSwitch::clicked, this, [this](bool on) {
    redraw();  // the switch moves only once the change is done
    setService(on);
  });
  connect(about_, &ListEntry::clicked, this, [this] {
    auto* box = noteBox(QStringLiteral("About Brevane"), aboutText(), window());
    // open() does not block, and the box deletes itself when closed, so nothing here keeps hold of
    // it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("aboutBox"));
    box->open();
  });
  connect(&state_, &AppState::changed, this, &PersonalSettingsScreen::redraw);

  QPointer<PersonalSettingsScreen> self(this);
  // The fingerprint arrives asynchronously; until then fingerprintText_ is empty and the label
  // reads "…".
  svc_.fingerprint().then(this, [self](const QString& fp) {
    if (!self) return;
    self->fingerprintText_ = fp;
    self->redraw();
  });
  // Deferred with a zero timer so it runs after the constructor, once the event loop turns.
  QTimer::singleShot(0, this, [this] { state_.refreshStartupState(); });
  // The first redraw fills every text before the page is shown.
  redraw();
}

QString PersonalSettingsScreen::aboutText() const {
  // The version is a fixed string, with a mock suffix when no real engine is in use. For example:
  // "Brevane\n1.2.0 (mock engine)\n\nThis device's fingerprint: abcd ef01 2345 6789". Before the
  // fingerprint arrives, nothing follows the colon.
  const QString version = realEngine_ ? QStringLiteral("1.2.0") : QStringLiteral("1.2.0 (mock engine)");
  return QStringLiteral("Brevane\n%1\n\nThis device's fingerprint: %2").arg(version, fingerprintText_);
}

void PersonalSettingsScreen::redraw() {
  const bool has = state_.hasAccessPassword();
  password_->setTitle(has ? QStringLiteral("Change access password") : QStringLiteral("Set access password"));
  passwordSub_->setText(has ? QStringLiteral("Paired devices need it to control this PC.")
                            : QStringLiteral("Remote access stays off until you set one."));
  keyringNote_->setVisible(state_.secrets().memoryOnly().has_value());
  start_->setChecked(state_.startWithWindows());
  service_->setChecked(serviceOn_);
  // Disabled while the installer runs, so a second click cannot start another install or
  // uninstall.
  service_->setEnabled(!busy_);
  serviceSub_->setText(busy_ ? QStringLiteral("Waiting for the system…")
                             : QStringLiteral("Reachable at the lock screen and after a restart, and restarted if it stops."));
  fingerprint_->setText(fingerprintText_.isEmpty() ? QStringLiteral("…") : fingerprintText_);
}

void PersonalSettingsScreen::snack(const QString& text) { SnackBar::show(this, text); }

void PersonalSettingsScreen::saveName() {
  state_.setDeviceName(name_->text());
  // Writes back whatever state kept. The tests show "  Desk  " becoming "Desk", and an empty field
  // becoming the default device name.
  name_->setText(state_.deviceName());
  snack(QStringLiteral("Name saved. Restart Brevane to use it for new pairings."));
}

void PersonalSettingsScreen::saveAddr() {
  state_.setRendezvousAddr(addr_->text());
  addr_->setText(state_.rendezvousAddr());
  // The message quotes the stored value, so an empty field reports the built-in address.
  snack(QStringLiteral("Server set to ") + state_.rendezvousAddr() + QStringLiteral(". Restart Brevane to reconnect."));
}

void PersonalSettingsScreen::changePassword() {
  // Read before the dialog opens. It picks the dialog's wording and decides whether the running
  // host must be told about the new password.
  const bool had = state_.hasAccessPassword();
  QPointer<PersonalSettingsScreen> self(this);
  showAccessPasswordDialog(this, had).then(this, [self, had](std::optional<QString> answer) {
    // An empty answer means the dialog was cancelled, so nothing is stored.
    if (!self || !answer) return;
    const QString pw = *answer;
    self->state_.setAccessPassword(pw).then(self.data(), [self, had, pw] {
      if (!self) return;
      // A first password is only stored here; it is not sent to the running host. The test notes
      // that the This PC panel hands it over.
      if (!had) {
        self->snack(self->state_.secrets().memoryOnly()
                        ? QStringLiteral("Access password set. Remote access is on until Brevane closes: no keyring is available.")
                        : QStringLiteral("Access password set. Remote access is on."));
        return;
      }
      // A changed password is stored first and then pushed to the running host, so a refusal still
      // leaves it stored.
      self->svc_.setSessionPassword(pw).then(self.data(), [self](Done done) {
        if (!self) return;
        // The new password is stored either way; say when the running host did not take it.
        if (done) self->snack(QStringLiteral("Access password changed. The old password no longer works."));
        else self->snack(QStringLiteral("Couldn't change the running host's password: ") + done.error().message);
      });
    });
  });
}

void PersonalSettingsScreen::setService(bool on) {
  // Refused before any dialog opens; the switch stays off because the click handler has already
  // redrawn it.
  if (on && !state_.hasAccessPassword()) {
    snack(QStringLiteral("Set an access password first."));
    return;
  }
  const QString sep = QStringLiteral("\n\n");
  auto asked =
      on ? ConfirmDialog::ask(this, QStringLiteral("Run as a system service?"),
                              QStringLiteral("This PC will be reachable at the sign-in and lock screens, after a restart "
                                             "before anyone signs in, and over authentication prompts. If it stops, the "
                                             "system restarts it.") +
                                  sep +
                                  QStringLiteral("This PC keeps its ID and paired devices. PCs you added under My PCs on "
                                                 "this PC need pairing again.") +
                                  sep + QStringLiteral("The system will ask for administrator approval, then Brevane restarts."),
                              QStringLiteral("Turn on"))
         : ConfirmDialog::ask(this, QStringLiteral("Stop the service?"),
                              QStringLiteral("Brevane will host this PC itself again, only while it is running and you are "
                                             "signed in.") +
                                  sep + QStringLiteral("The system will ask for administrator approval, then Brevane restarts."),
                              QStringLiteral("Turn off"));
  QPointer<PersonalSettingsScreen> self(this);
  asked.then(this, [self, on](bool yes) {
    if (!self || !yes) return;
    // Busy is set only after the user confirms, so cancelling never disables the switch.
    self->busy_ = true;
    self->redraw();
    const QString dataDir = CoreRemoteService::personalDataDir();
    AppState& s = self->state_;
    // The install takes the name, data directory, access password and rendezvous address as they
    // stand in state at this moment.
    auto run = on ? self->installer_.installPersonal(s.deviceName(), dataDir, s.accessPassword(), s.rendezvousAddr())
                  : self->installer_.uninstallPersonal(dataDir);
    run.then(self.data(), [self](const AgentResult& result) {
         if (!self) return;
         // restart_ is called only on success. If it returns true, the page stays busy while the
         // program restarts. Otherwise busy is cleared and the user is told why.
         if (result.ok && self->restart_()) return;
         self->busy_ = false;
         self->redraw();
         // On failure this is the installer's own message; the test shows exit code 126 becoming
         // "Cancelled at the authentication prompt.".
         self->snack(result.ok ? QStringLiteral("Couldn't restart Brevane. Start it again to use the change.")
                               : result.message);
       })
        .onCanceled(self.data(), [self] {
          // The installer could not even start: never leave the switch waiting.
          if (!self) return;
          self->busy_ = false;
          self->redraw();
        });
  });
}

}  // namespace zelk::app
