/*
 * Shows the paired PCs in a card and runs the connect and forget flows from it. refresh asks the
 * service for the list; redraw rebuilds every row from pcs_ and connecting_, choosing between the
 * loading ring, the empty text with its button, and the list. Connecting chains futures: read the
 * saved password, ask for it, connect, save or delete it by the Remember box, open the session and
 * wait for it to close. Forgetting asks for confirmation, then removes the PC and afterwards its
 * password. Continuations check a QPointer first, since the panel may be gone by then.
 */
#include "widgets/my_pcs_panel.h"

#include "settings/app_state.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/monospace_font.h"
#include "util/format.h"
#include "widgets/confirm_dialog.h"
#include "widgets/connect_password_dialog.h"
#include "widgets/labelled_field.h"
#include "widgets/list_entry.h"
#include "widgets/progress_ring.h"
#include "widgets/snack_bar.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>

namespace zelk::app {

MyPcsPanel::MyPcsPanel(RemoteService& service, AppState& state, OpenSession openSession, OpenAddPc openAddPc,
                       QWidget* parent)
    : QFrame(parent), svc_(service), state_(state), openSession_(std::move(openSession)), openAddPc_(std::move(openAddPc)) {
  setObjectName(QStringLiteral("myPcsPanel"));
  setProperty("card", true);
  auto* card = new QVBoxLayout(this);
  card->setContentsMargins(16, 16, 16, 16);
  const ColorScheme scheme = AppTheme::schemeFor(palette());
  auto* head = new QHBoxLayout();
  head->addWidget(cardHeading(QStringLiteral("devices"), QStringLiteral("My PCs"), this), 1);
  headerAdd_ = new QPushButton(materialIcon(QStringLiteral("add"), scheme.primary), QStringLiteral("Add PC"), this);
  headerAdd_->setProperty("textButton", true);
  head->addWidget(headerAdd_);
  card->addLayout(head);
  progress_ = new ProgressRing(36, 4, this);
  card->addWidget(progress_, 0, Qt::AlignHCenter);
  empty_ = new QLabel(QStringLiteral("No PCs yet. Pair this device with your PC to control it from anywhere."), this);
  empty_->setWordWrap(true);
  setInk(empty_, "muted");
  card->addWidget(empty_);
  emptyAdd_ = new QPushButton(materialIcon(QStringLiteral("add"), scheme.onPrimary), QStringLiteral("Add PC"), this);
  emptyAdd_->setProperty("filled", true);
  card->addWidget(emptyAdd_);
  list_ = new QWidget(this);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  card->addWidget(list_);
  connect(headerAdd_, &QPushButton::clicked, this, &MyPcsPanel::addPc);
  connect(emptyAdd_, &QPushButton::clicked, this, &MyPcsPanel::addPc);
  // Drawing before loading shows the progress ring until the first list arrives.
  redraw();
  refresh();
}

void MyPcsPanel::refresh() {
  QPointer<MyPcsPanel> self(this);
  svc_.myPcs().then(this, [self](const QList<PinnedPc>& pcs) {
    if (!self) return;
    self->pcs_ = pcs;
    self->redraw();
  });
}

void MyPcsPanel::redraw() {
  // Three states: no list yet shows only the ring; an empty list shows the text and the filled
  // button; otherwise the header button and the rows.
  const bool loaded = pcs_.has_value();
  const bool none = loaded && pcs_->isEmpty();
  progress_->setVisible(!loaded);
  headerAdd_->setVisible(loaded && !none);
  empty_->setVisible(none);
  emptyAdd_->setVisible(none);
  // All rows are deleted and rebuilt each time, so pointers from tile() or forgetButton() are
  // stale after a redraw.
  while (auto* item = listLayout_->takeAt(0)) {
    delete item->widget();  // never called from inside an entry's own handler
    delete item;
  }
  if (!loaded) return;
  for (const PinnedPc& pc : *pcs_) {
    auto* entry = new QWidget(list_);
    auto* row = new QHBoxLayout(entry);
    row->setContentsMargins(0, 2, 0, 2);
    const ColorScheme scheme = AppTheme::schemeFor(palette());
    auto* tile = new ListEntry(QStringLiteral("desktop"), pc.name, entry);
    tile->setObjectName(QStringLiteral("tile:") + pc.id);
    tile->addSubtitle(QStringLiteral("ID ") + groupId(pc.id));
    QFont mono = monospaceFont();
    mono.setPixelSize(12);
    tile->addSubtitle(pc.fingerprint, &mono)->setObjectName(QStringLiteral("tileFingerprint"));
    // Any running connection disables every tile, not only the one being connected.
    tile->setEnabled(!connecting_);
    row->addWidget(tile, 1);
    // The row being connected shows a small ring in place of its menu button, so it has no Forget
    // while connecting.
    if (connecting_ == pc.id) {
      auto* busy = new ProgressRing(24, 2, entry);
      busy->setObjectName(QStringLiteral("connecting"));
      row->addWidget(busy);
    } else {
      // A menu of one item, "Forget", behind the usual "more" button.
      auto* more = iconButton(QStringLiteral("forget:") + pc.id, QStringLiteral("More"), QStringLiteral("more"),
                              scheme.onSurfaceVariant, entry);
      more->setPopupMode(QToolButton::InstantPopup);
      more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
      auto* menu = new QMenu(more);
      QAction* forgetItem = menu->addAction(QStringLiteral("Forget"));
      forgetItem->setObjectName(QStringLiteral("forget"));
      more->setMenu(menu);
      row->addWidget(more);
      // The PC is captured by value, so the handler keeps its copy whatever pcs_ becomes.
      connect(forgetItem, &QAction::triggered, this, [this, pc] { forget(pc); });
    }
    connect(tile, &ListEntry::clicked, this, [this, pc] {
      // Checked again because a click can arrive after a connection has started.
      if (!connecting_) connectTo(pc);
    });
    listLayout_->addWidget(entry);
  }
  // The rows were created after the rest of the card, so they are moved back to their place in the
  // Tab order.
  placeInTabOrder(list_);
}

ListEntry* MyPcsPanel::tile(const QString& pcId) const {
  return list_->findChild<ListEntry*>(QStringLiteral("tile:") + pcId);
}

QToolButton* MyPcsPanel::forgetButton(const QString& pcId) const {
  return list_->findChild<QToolButton*>(QStringLiteral("forget:") + pcId);
}

QAction* MyPcsPanel::forgetAction(const QString& pcId) const {
  auto* more = forgetButton(pcId);
  // Null when the PC has no row or no menu button, for example while it is connecting.
  return more && more->menu() ? more->menu()->findChild<QAction*>(QStringLiteral("forget")) : nullptr;
}

void MyPcsPanel::snack(const QString& text) { SnackBar::show(this, text, std::chrono::seconds(8)); }

QString MyPcsPanel::secretFailure(bool stored, bool saving) const {
  // A stored result gives no message; otherwise the cause is the secret store's memory-only
  // reason, or "the keyring refused" when it gives none.
  if (stored) return {};
  const QString cause = state_.secrets().memoryOnly().value_or(QStringLiteral("the keyring refused"));
  return saving ? QStringLiteral("Couldn't save the password in the keyring, so it is kept only until Brevane closes: ") + cause
                : QStringLiteral("Couldn't delete the saved password from the keyring: ") + cause;
}

void MyPcsPanel::connectTo(const PinnedPc& pc) {
  SecretStore& secrets = state_.secrets();
  QPointer<MyPcsPanel> self(this);
  secrets.pcPassword(pc.id).then(this, [self, pc, &secrets](std::optional<QString> saved) {
    if (!self) return;
    // Handed to the dialog as its Forget action; a failed delete is reported here, while the
    // dialog clears its field either way.
    auto forgetSaved = [self, &secrets, id = pc.id] {
      return secrets.forgetPcPassword(id).then(self.data(), [self](bool forgotten) {
        if (self && !forgotten) self->snack(self->secretFailure(false, false));
      });
    };
    showConnectPasswordDialog(self, pc, saved, forgetSaved)
        .then(self.data(), [self, pc, &secrets](std::optional<ConnectRequest> req) {
          // A cancelled dialog ends the flow with nothing marked as connecting.
          if (!self || !req) return;
          // Marking the PC and redrawing disables all tiles and shows the ring before the connect
          // call starts.
          self->connecting_ = pc.id;
          self->redraw();
          // Clears the connecting mark; called at the end of every path while the panel still
          // exists.
          auto done = [self] {
            if (!self) return;
            self->connecting_.reset();
            self->redraw();
          };
          self->svc_.connect(pc.id, req->password)
              .then(self.data(), [self, pc, req, &secrets, done](const Outcome<SessionPtr>& result) {
                if (!self) {
                  // Nobody is left to show the session: end it.
                  if (result) (*result)->disconnect();
                  return;
                }
                if (!result) {
                  const ZelkError error = result.error();
                  auto show = [self, error, done](bool forgotten) {
                    if (self) {
                      const QString failure = self->secretFailure(forgotten, false);
                      self->snack(userMessage(error) + (failure.isEmpty() ? QString() : u' ' + failure));
                    }
                    done();
                  };
                  // A rejected password is deleted from the keyring before the error is shown; if
                  // that delete fails, its own message follows the error after a space. Other
                  // errors pass true, adding nothing.
                  if (error.code == QStringLiteral("auth_failed"))
                    secrets.forgetPcPassword(pc.id).then(self.data(), show);
                  else show(true);
                  return;
                }
                const SessionPtr session = *result;
                // The password is saved only after a successful connect, and an unchecked Remember
                // deletes any earlier saved one.
                auto stored = req->remember ? secrets.savePcPassword(pc.id, req->password) : secrets.forgetPcPassword(pc.id);
                stored.then(self.data(), [self, session, done, saving = req->remember](bool ok) {
                  if (!self) {
                    session->disconnect();
                    return;
                  }
                  if (!ok) self->snack(self->secretFailure(false, saving));
                  // The connecting mark is cleared only once the session page has closed, so the
                  // tiles stay disabled while a session is open.
                  self->openSession_(session).then(self.data(), done);
                });
              });
        });
  });
}

void MyPcsPanel::forget(const PinnedPc& pc) {
  QPointer<MyPcsPanel> self(this);
  // An empty title leaves the dialog's window title to the program name.
  ConfirmDialog::ask(this, {},
                     QStringLiteral("Forget ") + pc.name +
                         QStringLiteral("? You will need to pair again to control it from this device."),
                     QStringLiteral("Forget"), QStringLiteral("link_off"))
      .then(this, [self, pc](bool yes) {
        if (!self || !yes) return;
        self->svc_.forgetPc(pc.id).then(self.data(), [self, pc](Done done) {
          if (!self) return;
          if (!done) {
            // The saved password stays while the PC does.
            self->snack(QStringLiteral("Couldn't forget ") + pc.name + QStringLiteral(": ") + done.error().message);
            // Reloading puts the list back in line with the service after the failed forget.
            self->refresh();
            return;
          }
          // The saved password is deleted only after the service forgot the PC.
          self->state_.secrets().forgetPcPassword(pc.id).then(self.data(), [self](bool forgotten) {
            if (!self) return;
            if (!forgotten) self->snack(self->secretFailure(false, false));
            self->refresh();
          });
        });
      });
}

void MyPcsPanel::addPc() {
  QPointer<MyPcsPanel> self(this);
  openAddPc_().then(this, [self](bool paired) {
    // Only a successful pairing reloads the list; a closed Add PC page changes nothing.
    if (self && paired) self->refresh();
  });
}

}  // namespace zelk::app
