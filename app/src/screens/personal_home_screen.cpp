#include "screens/personal_home_screen.h"

#include "widgets/this_pc_panel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>

namespace zelk::app {
namespace {

QScrollArea* scroller(QWidget* parent, QVBoxLayout*& column, int margin, int spacing) {
  auto* area = new QScrollArea(parent);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget(area);
  column = new QVBoxLayout(inner);
  column->setContentsMargins(margin, margin, margin, margin);
  column->setSpacing(spacing);
  column->setAlignment(Qt::AlignTop);
  area->setWidget(inner);
  return area;
}

// A card until the panel of its own arrives.
QWidget* card(const QString& name, const QString& title) {
  auto* f = new QFrame();
  f->setObjectName(name);
  f->setProperty("card", true);
  auto* l = new QVBoxLayout(f);
  l->addWidget(new QLabel(title, f));
  return f;
}

}  // namespace

PersonalHomeScreen::PersonalHomeScreen(RemoteService& service, AppState& state, QWidget* parent)
    : QWidget(parent), service_(service) {
  setObjectName(QStringLiteral("homePage"));
  thisPc_ = new ThisPcPanel(service, state);
  myPcs_ = card(QStringLiteral("myPcsPanel"), QStringLiteral("My PCs"));

  views_ = new QStackedWidget(this);
  auto* wide = new QWidget(views_);
  auto* row = new QHBoxLayout(wide);
  row->setContentsMargins(20, 20, 20, 20);
  row->setSpacing(20);
  row->addWidget(scroller(wide, leftColumn_, 0, 16), 1);
  row->addWidget(scroller(wide, rightColumn_, 0, 16), 1);
  views_->addWidget(wide);
  views_->addWidget(scroller(views_, stack_, 16, 16));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(views_);
  arrange(width());
}

void PersonalHomeScreen::arrange(int width) {
  const bool side = width >= kSideBySideFrom;
  if (arranged_ && side == sideBySide_) return;
  arranged_ = true;
  sideBySide_ = side;
  if (side) {
    leftColumn_->addWidget(thisPc_);
    rightColumn_->addWidget(myPcs_);
  } else {
    stack_->addWidget(thisPc_);
    stack_->addWidget(myPcs_);
  }
  thisPc_->show();
  myPcs_->show();
  views_->setCurrentIndex(side ? 0 : 1);
}

void PersonalHomeScreen::resizeEvent(QResizeEvent* e) {
  arrange(e->size().width());
  QWidget::resizeEvent(e);
}

}  // namespace zelk::app
