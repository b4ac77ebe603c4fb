#include "screens/session_screen.h"

#include "widgets/remote_video_view.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include <cmath>

namespace zelk::app {

SessionScreen::SessionScreen(SessionPtr session, QWidget* parent) : QWidget(parent), session_(std::move(session)) {
  setObjectName(QStringLiteral("sessionPage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(12, 6, 12, 6);
  title_ = new QLabel(QStringLiteral("<span style='color:#22c55e'>\u25CF</span> Session · ") +
                          session_->pcId().toHtmlEscaped(),
                      this);
  disconnect_ = new QPushButton(QStringLiteral("Disconnect"), this);
  disconnect_->setProperty("filled", true);
  bar->addWidget(title_, 1);
  bar->addWidget(disconnect_);
  outer->addLayout(bar);
  view_ = new RemoteVideoView(
      session_->frames(), session_->pcId(),
      [s = session_.get()](double x, double y, int buttons, double scroll) { s->sendPointer(buttons, x, y, scroll); },
      [s = session_.get()](quint32 usage, bool down, quint32 mods) { s->sendKey(usage, down, mods); }, this);
  outer->addWidget(view_, 1);
  auto* status = new QWidget(this);
  status->setFixedHeight(34);
  auto* row = new QHBoxLayout(status);
  row->setContentsMargins(12, 0, 12, 0);
  fps_ = new QLabel(status);
  rtt_ = new QLabel(status);
  kbps_ = new QLabel(status);
  link_ = new QLabel(status);
  quality_ = new QLabel(QStringLiteral("Balanced"), status);
  for (auto* l : {fps_, rtt_, kbps_, link_}) row->addWidget(l);
  row->addStretch(1);
  row->addWidget(quality_);
  outer->addWidget(status);

  connect(disconnect_, &QPushButton::clicked, this, [this] {
    if (leaving_) return;
    leaving_ = true;
    session_->disconnect();
    emit closing(QString());
  });
  statsSub_ = session_->stats().listen(this, [this](const SessionStats& s) {
    stats_ = s;
    redraw();
  });
  QPointer<SessionScreen> self(this);
  session_->ended().then(this, [self](const QString& reason) {
    if (!self || self->leaving_) return;
    self->leaving_ = true;
    emit self->closing(reason);
  });
  redraw();
}

SessionScreen::~SessionScreen() {
  statsSub_.cancel();
  if (!leaving_) session_->disconnect();
}

QString SessionScreen::statusText() const {
  return QStringList{fps_->text(), rtt_->text(), kbps_->text(), link_->text(), quality_->text()}.join(QStringLiteral(" | "));
}

void SessionScreen::redraw() {
  const QString dash = QStringLiteral("—");
  fps_->setText((stats_ ? QString::number(std::lround(stats_->fps)) : dash) + QStringLiteral(" fps"));
  rtt_->setText((stats_ ? QString::number(stats_->rttMs) : dash) + QStringLiteral(" ms"));
  kbps_->setText((stats_ ? QString::number(stats_->kbps) : dash) + QStringLiteral(" kbps"));
  link_->setText(session_->linkPath());
}

}  // namespace zelk::app
