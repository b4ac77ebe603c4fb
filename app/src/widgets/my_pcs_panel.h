// MyPcsPanel: the Home page's card of the PCs this device paired with. It
// connects to one (asking for its password first), forgets PCs and leads to
// the Add PC page. Pages are opened through the two openers it is given, so
// the panel only waits for them to close.
//
// THREADING: GUI thread; answers arriving after the panel is gone are dropped.
#pragma once

#include "service/remote_service.h"

#include "widgets/list_entry.h"

#include <QFrame>
#include <QLabel>
#include <QAction>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <optional>

namespace zelk::app {

class AppState;

class MyPcsPanel : public QFrame {
  Q_OBJECT
 public:
  // Shows the session page and completes when it has closed.
  using OpenSession = std::function<QFuture<void>(SessionPtr)>;
  // Shows the Add PC page and completes with its answer (true: paired).
  using OpenAddPc = std::function<QFuture<bool>()>;

  MyPcsPanel(RemoteService& service, AppState& state, OpenSession openSession, OpenAddPc openAddPc,
             QWidget* parent = nullptr);

  bool loading() const { return !pcs_.has_value(); }
  std::optional<QString> connectingId() const { return connecting_; }
  QPushButton* headerAddButton() const { return headerAdd_; }
  QPushButton* emptyAddButton() const { return emptyAdd_; }
  QLabel* emptyText() const { return empty_; }
  // The entry of one PC (a button: its name above its ID and fingerprint), or null.
  ListEntry* tile(const QString& pcId) const;
  // The entry's menu button and its one item, "Forget".
  QToolButton* forgetButton(const QString& pcId) const;
  QAction* forgetAction(const QString& pcId) const;
  void refresh();

 private:
  void redraw();
  void connectTo(const PinnedPc& pc);
  void forget(const PinnedPc& pc);
  void addPc();
  void snack(const QString& text);
  // What a failed keyring save or delete means for the user, empty when it worked.
  QString secretFailure(bool stored, bool saving) const;

  RemoteService& svc_;
  AppState& state_;
  OpenSession openSession_;
  OpenAddPc openAddPc_;
  std::optional<QList<PinnedPc>> pcs_;
  std::optional<QString> connecting_;
  QPushButton* headerAdd_;
  QWidget* progress_;
  QLabel* empty_;
  QPushButton* emptyAdd_;
  QWidget* list_;
  QVBoxLayout* listLayout_;
};

}  // namespace zelk::app
