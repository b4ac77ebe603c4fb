#include "widgets/remote_video_view.h"

#include <QPainter>

namespace zelk::app {

RemoteVideoView::RemoteVideoView(Broadcast<QImage>& frames, QString label, QWidget* parent)
    : QWidget(parent), label_(std::move(label)) {
  setObjectName(QStringLiteral("remoteVideoView"));
  frames_ = frames.listen(this, [this](const QImage& img) {
    if (img.isNull()) return;
    frame_ = img;
    update();
  });
}

RemoteVideoView::~RemoteVideoView() { frames_.cancel(); }

QRectF RemoteVideoView::pictureRect() const {
  if (frame_.isNull() || width() <= 0 || height() <= 0) return {};
  const QSizeF fitted = QSizeF(frame_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
  return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void RemoteVideoView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  const QRectF r = pictureRect();
  if (r.isEmpty()) {
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Waiting for ") + label_ + QStringLiteral("…"));
    return;
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(r, frame_);
}

}  // namespace zelk::app
