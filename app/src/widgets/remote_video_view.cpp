#include "widgets/remote_video_view.h"

#include "util/hid_usage.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zelk::app {

RemoteVideoView::RemoteVideoView(Broadcast<QImage>& frames, QString label, OnPointer onPointer, OnKey onKey,
                                 QWidget* parent)
    : QWidget(parent), label_(std::move(label)), onPointer_(std::move(onPointer)), onKey_(std::move(onKey)) {
  setObjectName(QStringLiteral("remoteVideoView"));
  setAccessibleName(QStringLiteral("remote screen"));
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setCursor(Qt::CrossCursor);
  frames_ = frames.listen(this, [this](const QImage& img) {
    live_ = true;
    frame_ = img;  // an event without an image clears the picture
    update();
  });
}

RemoteVideoView::~RemoteVideoView() {
  releaseKeys();
  frames_.cancel();
}

QRectF RemoteVideoView::pictureRect() const {
  if (width() <= 0 || height() <= 0) return QRectF(QPointF(width() / 2.0, height() / 2.0), QSizeF());
  if (frame_.isNull()) return QRectF(rect());
  if (frame_.width() <= 0 || frame_.height() <= 0) return QRectF(QPointF(width() / 2.0, height() / 2.0), QSizeF());
  const QSizeF fitted = QSizeF(frame_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
  return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void RemoteVideoView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  const QRectF r = pictureRect();
  if (frame_.isNull() || r.isEmpty()) {
    p.setPen(QColor(255, 255, 255, 180));
    p.drawText(rect().adjusted(16, 0, 0, -16), Qt::AlignLeft | Qt::AlignBottom,
               live_ ? QStringLiteral("Live · ") + label_ : QStringLiteral("Connecting to ") + label_ + QStringLiteral("…"));
    p.setPen(QColor(255, 255, 255, 60));
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Remote screen"));
    return;
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(r, frame_);
}

void RemoteVideoView::emitPointer(QPointF pos, double scroll) {
  const QRectF r = pictureRect();
  // An empty rectangle maps to its centre, never to a division by zero.
  const double x = r.width() > 0 ? std::clamp((pos.x() - r.left()) / r.width(), 0.0, 1.0) : 0.5;
  const double y = r.height() > 0 ? std::clamp((pos.y() - r.top()) / r.height(), 0.0, 1.0) : 0.5;
  if (onPointer_) onPointer_(x, y, buttons_, scroll);
}

namespace {
int buttonBits(Qt::MouseButtons b) {
  return (b & Qt::LeftButton ? 1 : 0) | (b & Qt::RightButton ? 2 : 0) | (b & Qt::MiddleButton ? 4 : 0);
}
quint32 modifierBits(Qt::KeyboardModifiers m) {
  return (m & Qt::ShiftModifier ? 1u : 0u) | (m & Qt::ControlModifier ? 2u : 0u) | (m & Qt::AltModifier ? 4u : 0u) |
         (m & Qt::MetaModifier ? 8u : 0u);
}
}  // namespace

void RemoteVideoView::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  buttons_ = buttonBits(e->buttons());
  emitPointer(e->position(), 0);
}

void RemoteVideoView::mouseMoveEvent(QMouseEvent* e) {
  buttons_ = buttonBits(e->buttons());
  emitPointer(e->position(), 0);
}

void RemoteVideoView::mouseReleaseEvent(QMouseEvent* e) {
  // The set still pressed after this release (0 once all are up).
  buttons_ = buttonBits(e->buttons());
  emitPointer(e->position(), 0);
}

void RemoteVideoView::wheelEvent(QWheelEvent* e) {
  e->accept();
  if (e->phase() != Qt::NoScrollPhase && !e->pixelDelta().isNull()) {
    // Trackpad: vertical pan in steps of 6 px, sent as pan / 60.
    if (e->phase() == Qt::ScrollBegin) pan_ = 0;
    pan_ += e->pixelDelta().y();
    if (std::abs(pan_) >= 6) {
      const double a = std::exchange(pan_, 0);
      emitPointer(e->position(), a / 60);
    }
    return;
  }
  const double dy = e->angleDelta().y();
  if (dy == 0) return;
  emitPointer(e->position(), -dy / 60);
}

void RemoteVideoView::key(quint32 keycode, bool down, Qt::KeyboardModifiers modifiers) {
  const auto usage = hidUsageFromX11Keycode(keycode);
  if (!usage) return;
  const auto it = std::find(held_.begin(), held_.end(), *usage);
  if (down) {
    if (it == held_.end()) held_.push_back(*usage);
  } else {
    // A release whose press this view never saw is not sent.
    if (it == held_.end()) return;
    held_.erase(it);
  }
  if (onKey_) onKey_(*usage, down, modifierBits(modifiers));
}

void RemoteVideoView::releaseKeys() {
  for (quint32 usage : std::exchange(held_, {}))
    if (onKey_) onKey_(usage, false, 0);
}

void RemoteVideoView::keyPressEvent(QKeyEvent* e) {
  e->accept();
  key(e->nativeScanCode(), true, e->modifiers());
}

void RemoteVideoView::keyReleaseEvent(QKeyEvent* e) {
  e->accept();
  if (e->isAutoRepeat()) return;
  key(e->nativeScanCode(), false, e->modifiers());
}

void RemoteVideoView::focusOutEvent(QFocusEvent* e) {
  releaseKeys();
  QWidget::focusOutEvent(e);
}

}  // namespace zelk::app
