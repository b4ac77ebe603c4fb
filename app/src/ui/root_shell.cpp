/*
 * Builds the app bar (an icon and the title) over a body that holds the rail, a divider and a
 * stack of pages, with the bottom bar below. Both bars get the kDestinations entries in order, and
 * the pages are added in that same order, so one index picks a destination, a page and a title.
 * select() keeps the stack, the title and both bars in step. layoutFor() shows either the rail
 * with its divider or the bottom bar, depending on the width.
 */
#include "ui/root_shell.h"

#include "platform/agent_installer.h"
#include "platform/elevator.h"
#include "screens/personal_home_screen.h"
#include "screens/personal_settings_screen.h"
#include "service/agent_control.h"
#include "theme/app_theme.h"
#include "theme/icons.h"

#include <QCoreApplication>
#include <QFrame>
#include <QProcess>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QStyle>
#include <QVBoxLayout>

namespace zelk::app {
namespace {

struct Destination {
  const char* label;
  const char* icon;
  const char* title;
};
// The order must match the pages added below: Home first, then Settings. Each title is what the
// app bar shows for that page.
constexpr Destination kDestinations[] = {{"Home", "home", "Brevane"}, {"Settings", "settings", "Settings"}};

}  // namespace

// Defined here, where AgentInstaller is a complete type, as unique_ptr's deleter requires.
RootShell::~RootShell() = default;

RootShell::RootShell(RemoteService& service, bool realEngine, AppState& state, QWidget* parent)
    : QWidget(parent), installer_(std::make_unique<AgentInstaller>(std::make_shared<PkexecElevator>())) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  const ColorScheme scheme = AppTheme::schemeFor(palette());
  auto* appBar = new QWidget(this);
  appBar->setObjectName(QStringLiteral("appBar"));
  auto* bar = new QHBoxLayout(appBar);
  bar->setContentsMargins(16, 10, 16, 10);
  bar->setSpacing(0);
  appBarIcon_ = iconLabel(QStringLiteral("cast"), scheme.primary, 22, appBar);
  bar->addWidget(appBarIcon_);
  bar->addSpacing(10);
  title_ = new QLabel(appBar);
  QFont tf = title_->font();
  tf.setPointSizeF(tf.pointSizeF() * 1.35);
  title_->setFont(tf);
  bar->addWidget(title_, 1);
  outer->addWidget(appBar);

  auto* body = new QHBoxLayout();
  body->setSpacing(0);
  rail_ = new NavigationBar(true, this);
  divider_ = new QFrame(this);
  divider_->setFixedWidth(1);
  divider_->setStyleSheet(QStringLiteral("background: %1;").arg(scheme.outlineVariant.name()));
  pages_ = new QStackedWidget(this);
  bottom_ = new NavigationBar(false, this);
  bottom_->setStyleSheet(QStringLiteral("QWidget#bottomNavigation { background: %1; }").arg(scheme.surfaceVariant.name()));
  for (const auto& d : kDestinations) {
    rail_->addDestination(QString::fromUtf8(d.icon), QString::fromUtf8(d.label));
    bottom_->addDestination(QString::fromUtf8(d.icon), QString::fromUtf8(d.label));
  }
  pages_->addWidget(new PersonalHomeScreen(service, state, pages_));
  // The remote service is chosen once at start-up: a changed service setting
  // takes a fresh copy of the program.
  auto restart = [] {
    // The new copy is started detached with no arguments. If it fails to start, the lambda returns
    // false and the program keeps running.
    if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), {})) return false;
    QCoreApplication::exit(0);
    return true;
  };
  pages_->addWidget(new PersonalSettingsScreen(service, realEngine, state, *installer_, AgentControl::isInstalled(),
                                               restart, pages_));
  body->addWidget(rail_);
  body->addWidget(divider_);
  body->addWidget(pages_, 1);
  outer->addLayout(body, 1);
  outer->addWidget(bottom_);

  connect(rail_, &NavigationBar::currentChanged, this, [this](int index) { select(index); });
  connect(bottom_, &NavigationBar::currentChanged, this, [this](int index) { select(index); });
  // Sets the title and checks Home on both bars before anything is shown.
  select(0);
  // No resize event has come yet, so the bar visibility is set for the starting width here.
  layoutFor(width());
}

void RootShell::select(int index) {
  // Indexes outside the stack are ignored.
  if (index < 0 || index >= pages_->count()) return;
  selected_ = index;
  pages_->setCurrentIndex(index);
  title_->setText(QString::fromUtf8(kDestinations[index].title));
  // setCurrentIndex emits currentChanged, which re-enters select(). Because of these comparisons
  // and setCurrentIndex's early return, that second pass changes nothing and the recursion stops.
  if (rail_->currentIndex() != index) rail_->setCurrentIndex(index);
  if (bottom_->currentIndex() != index) bottom_->setCurrentIndex(index);
}

void RootShell::layoutFor(int width) {
  // For example, a width of 760 gives the rail, and 759 gives the bottom bar.
  wide_ = width >= kWideFrom;
  rail_->setVisible(wide_);
  divider_->setVisible(wide_);
  bottom_->setVisible(!wide_);
}

void RootShell::resizeEvent(QResizeEvent* e) {
  // The bars are switched before the base class handles the new size.
  layoutFor(e->size().width());
  QWidget::resizeEvent(e);
}

}  // namespace zelk::app
