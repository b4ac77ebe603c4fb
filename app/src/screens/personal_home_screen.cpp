/*
 * Builds the Home page, which holds the This PC and My PCs panels in either two scrolling columns
 * or a single scrolling stack. It also supplies the callbacks that the My PCs panel uses to open
 * the session and add-PC pages as overlays. A QStackedWidget holds both arrangements, and
 * arrange() moves the same two panel objects into whichever one fits the width and shows it.
 * arrange() runs once from the constructor and again on each resize. Each callback returns the
 * overlay's closed() future; the add-PC one is mapped to whether pairing succeeded.
 */
#include "screens/personal_home_screen.h"

#include "screens/add_pc_screen.h"
#include "screens/session_screen.h"
#include "ui/page_overlay.h"
#include "widgets/my_pcs_panel.h"
#include "widgets/snack_bar.h"
#include "widgets/this_pc_panel.h"

#include <QPointer>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>

namespace zelk::app {
namespace {

// Returns a frameless, resizable scroll area and hands back, through `column`, the top-aligned
// layout of its inner widget, which arrange() fills later.
QScrollArea* scroller(QWidget* parent, QVBoxLayout*& column, int margin, int spacing) {
  auto* area = new QScrollArea(parent);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setFocusPolicy(Qt::NoFocus);  // the Tab goes straight to the panels' controls
  auto* inner = new QWidget(area);
  column = new QVBoxLayout(inner);
  column->setContentsMargins(margin, margin, margin, margin);
  column->setSpacing(spacing);
  column->setAlignment(Qt::AlignTop);
  area->setWidget(inner);
  return area;
}

}  // namespace

PersonalHomeScreen::PersonalHomeScreen(RemoteService& service, AppState& state, QWidget* parent)
    : QWidget(parent), service_(service) {
  setObjectName(QStringLiteral("homePage"));
  thisPc_ = new ThisPcPanel(service, state);
  auto openSession = [this](SessionPtr session) {
    auto* page = new SessionScreen(std::move(session));
    auto* overlay = PageOverlay::push(this, page);
    // Held as a QPointer so the snack bar is skipped if the window is gone by the time the session
    // closes.
    QPointer<QWidget> window = this->window();
    connect(page, &SessionScreen::closing, overlay, [overlay, window](const QString& reason) {
      overlay->finish();
      // Shown over the page below, which outlives the session page.
      if (window && !reason.isEmpty()) SnackBar::show(window, reason);
    });
    return overlay->closed();
  };
  auto openAddPc = [this] {
    auto* page = new AddPcScreen(service_);
    auto* overlay = PageOverlay::push(this, page);
    // Shared so the value outlives both the connection and the continuation. It stays false when
    // the user leaves with Back, because `left` finishes the overlay without setting it.
    auto answer = std::make_shared<bool>(false);
    connect(page, &AddPcScreen::answered, overlay, [overlay, answer](bool paired) {
      *answer = paired;
      overlay->finish();
    });
    connect(page, &AddPcScreen::left, overlay, &PageOverlay::finish);
    return overlay->closed().then([answer] { return *answer; });
  };
  myPcs_ = new MyPcsPanel(service, state, openSession, openAddPc);

  views_ = new QStackedWidget(this);
  auto* wide = new QWidget(views_);
  auto* row = new QHBoxLayout(wide);
  row->setContentsMargins(20, 20, 20, 20);
  row->setSpacing(20);
  row->addWidget(scroller(wide, leftColumn_, 0, 16), 1);
  row->addWidget(scroller(wide, rightColumn_, 0, 16), 1);
  views_->addWidget(wide);
  // Index 1 is the narrow layout: one column with 16 px margins; index 0, added above, is the
  // two-column row.
  views_->addWidget(scroller(views_, stack_, 16, 16));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(views_);
  // Places the panels right away, using the current width; the first resize event then corrects
  // the mode.
  arrange(width());
}

void PersonalHomeScreen::arrange(int width) {
  const bool side = width >= kSideBySideFrom;
  // Returns early when the mode has not changed, so resizes within one mode do not re-add the
  // panels. arranged_ forces the first call through even though sideBySide_ starts out false.
  if (arranged_ && side == sideBySide_) return;
  arranged_ = true;
  sideBySide_ = side;
  if (side) {
    // addWidget moves each panel out of the other layout, so the panel objects and their state are
    // kept.
    leftColumn_->addWidget(thisPc_);
    rightColumn_->addWidget(myPcs_);
  } else {
    stack_->addWidget(thisPc_);
    stack_->addWidget(myPcs_);
  }
  // Moving a widget to a new parent can leave it hidden, so both panels are shown again after each
  // move.
  thisPc_->show();
  myPcs_->show();
  views_->setCurrentIndex(side ? 0 : 1);
}

void PersonalHomeScreen::resizeEvent(QResizeEvent* e) {
  // Uses the new size from the event: 759 gives the stacked layout, 760 gives side by side.
  arrange(e->size().width());
  QWidget::resizeEvent(e);
}

}  // namespace zelk::app
