#include "ui/root_shell.h"

#include "platform/agent_installer.h"
#include "platform/elevator.h"
#include "screens/personal_home_screen.h"
#include "screens/personal_settings_screen.h"
#include "service/agent_control.h"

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
  const char* title;
};
constexpr Destination kDestinations[] = {{"Home", "Brevane"}, {"Settings", "Settings"}};

}  // namespace

RootShell::~RootShell() = default;

RootShell::RootShell(RemoteService& service, bool realEngine, AppState& state, QWidget* parent)
    : QWidget(parent), installer_(std::make_unique<AgentInstaller>(std::make_shared<PkexecElevator>())) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(12, 8, 12, 8);
  auto* icon = new QLabel(this);
  icon->setPixmap(QIcon(QStringLiteral(":/assets/tray_icon.png")).pixmap(22, 22));
  bar->addWidget(icon);
  bar->addSpacing(10);
  title_ = new QLabel(this);
  bar->addWidget(title_, 1);
  outer->addLayout(bar);

  auto* body = new QHBoxLayout();
  body->setSpacing(0);
  rail_ = new QListWidget(this);
  rail_->setObjectName(QStringLiteral("navigationRail"));
  rail_->setFixedWidth(96);
  divider_ = new QFrame(this);
  divider_->setFixedWidth(1);
  divider_->setStyleSheet(QStringLiteral("background: palette(mid);"));
  pages_ = new QStackedWidget(this);
  bottom_ = new QTabBar(this);
  bottom_->setObjectName(QStringLiteral("bottomNavigation"));
  bottom_->setExpanding(true);
  for (const auto& d : kDestinations) {
    rail_->addItem(QString::fromUtf8(d.label));
    bottom_->addTab(QString::fromUtf8(d.label));
  }
  pages_->addWidget(new PersonalHomeScreen(service, state, pages_));
  // The remote service is chosen once at start-up: a changed service setting
  // takes a fresh copy of the program.
  auto restart = [] {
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

  connect(rail_, &QListWidget::currentRowChanged, this, [this](int row) { select(row); });
  connect(bottom_, &QTabBar::currentChanged, this, [this](int index) { select(index); });
  select(0);
  layoutFor(width());
}

void RootShell::select(int index) {
  if (index < 0 || index >= pages_->count()) return;
  selected_ = index;
  pages_->setCurrentIndex(index);
  title_->setText(QString::fromUtf8(kDestinations[index].title));
  if (rail_->currentRow() != index) rail_->setCurrentRow(index);
  if (bottom_->currentIndex() != index) bottom_->setCurrentIndex(index);
}

void RootShell::layoutFor(int width) {
  wide_ = width >= kWideFrom;
  rail_->setVisible(wide_);
  divider_->setVisible(wide_);
  bottom_->setVisible(!wide_);
}

void RootShell::resizeEvent(QResizeEvent* e) {
  layoutFor(e->size().width());
  QWidget::resizeEvent(e);
}

}  // namespace zelk::app
