/*
 * Shows remote-screen frames from a Broadcast subscription and turns local mouse, wheel and key
 * input into the onPointer and onKey callbacks. The constructor's listener stores each image and
 * repaints. paintEvent draws that image into pictureRect, or draws the animated placeholder when
 * there is no image or the rectangle is empty. emitPointer maps widget positions through the same
 * pictureRect into fractions from 0 to 1, so painting and input always agree on where the picture
 * is. key() keeps held_ as the usages pressed and not yet released, so releaseKeys can send a
 * release for each one on focus loss and in the destructor.
 */
#include "widgets/remote_video_view.h"

#include "util/hid_usage.h"

#include <QKeyEvent>
#include <QLinearGradient>
#include <QRadialGradient>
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
  anim_.setStartValue(0.0);
  anim_.setEndValue(1.0);
  anim_.setDuration(8000);
  // A loop count of -1 repeats the 0-to-1 sweep for as long as the animation runs; it is started
  // only by the first showEvent.
  anim_.setLoopCount(-1);
  // Only the placeholder moves; a shown image repaints when the next arrives.
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this] {
    if (frame_.isNull()) update();
  });
  // Every event sets live_, even one with a null image, so bandText says "Live" before any picture
  // is shown. The Subscription is kept in frames_ and cancelled in the destructor.
  frames_ = frames.listen(this, [this](const QImage& img) {
    live_ = true;
    frame_ = img;  // an event without an image clears the picture
    update();
  });
}

RemoteVideoView::~RemoteVideoView() {
  // Held keys are released first, while onKey_ is still set, so the remote PC sees each of them go
  // up before frame delivery and the animation stop.
  releaseKeys();
  frames_.cancel();
  anim_.stop();
}

void RemoteVideoView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // std::exchange returns the old flag, so only the first show starts the animation and takes the
  // focus; later shows after a hide skip both.
  if (std::exchange(shown_, true)) return;
  anim_.start();
  setFocus(Qt::OtherFocusReason);
}

double RemoteVideoView::phase() const { return anim_.currentValue().toDouble(); }

QString RemoteVideoView::bandText() const {
  // With the label "PC 1" this gives "Connecting to PC 1…" before any frame event and "Live · PC
  // 1" after one.
  return live_ ? QStringLiteral("Live · ") + label_ : QStringLiteral("Connecting to ") + label_ + QStringLiteral("…");
}

void RemoteVideoView::paintPlaceholder(QPainter& p) {
  const double w = width(), h = height();
  QLinearGradient back(QPointF(0, 0), QPointF(w, h));
  back.setColorAt(0, QColor(0xFF0B1220));
  back.setColorAt(1, QColor(0xFF15233A));
  p.fillRect(rect(), back);
  // The glow circles once across and 1.3 times up and down per period.
  const double a = 2 * M_PI * phase();
  // The centre swings 0.28 of the width and 0.22 of the height around the middle; at phase 0 it
  // sits at (0.78w, 0.5h).
  const QPointF centre((0.5 + 0.28 * std::cos(a)) * w, (0.5 + 0.22 * std::sin(1.3 * a)) * h);
  QRadialGradient glow(centre, 0.45 * std::min(w, h));
  glow.setColorAt(0, QColor::fromRgba(0x3310B4A0));
  glow.setColorAt(1, QColor::fromRgba(0x0010B4A0));
  p.fillRect(rect(), glow);
  // The band is 8% of the height, capped at 48 px: a 100 px tall view gets an 8 px band, and a
  // 1000 px view gets 48 px.
  const double b = std::min(0.08 * h, 48.0);
  p.fillRect(QRectF(0, h - b, w, b), QColor::fromRgba(0xCC0B1220));
  QFont f = font();
  f.setPixelSize(13);
  p.setFont(f);
  p.setPen(QColor(255, 255, 255, 178));
  // The text box's top is 8 px above the band's middle, which roughly centres 13 px text. The 1e6
  // width keeps the text from being clipped on the right.
  const QPointF bandTop(16, h - b + b / 2 - 8);
  p.drawText(QRectF(bandTop, QSizeF(1e6, 20)), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, bandText());
  f.setPixelSize(18);
  p.setFont(f);
  p.setPen(QColor(255, 255, 255, 61));
  p.drawText(QRectF(QPointF(w / 2 - 60, h / 2 - 10), QSizeF(1e6, 30)), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
             QStringLiteral("Remote screen"));
}

QRectF RemoteVideoView::pictureRect() const {
  // A view with no area gets an empty rectangle at its centre, so emitPointer sends 0.5 and
  // paintEvent falls back to the placeholder.
  if (width() <= 0 || height() <= 0) return QRectF(QPointF(width() / 2.0, height() / 2.0), QSizeF());
  if (frame_.isNull()) return QRectF(rect());
  if (frame_.width() <= 0 || frame_.height() <= 0) return QRectF(QPointF(width() / 2.0, height() / 2.0), QSizeF());
  // For example, a 160x90 image in a 100x100 view scales to 100x56.25 and is centred with its top
  // at 21.875.
  const QSizeF fitted = QSizeF(frame_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
  return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void RemoteVideoView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  const QRectF r = pictureRect();
  if (frame_.isNull() || r.isEmpty()) return paintPlaceholder(p);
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
// Left maps to 1, right to 2 and middle to 4; any other button is dropped.
int buttonBits(Qt::MouseButtons b) {
  return (b & Qt::LeftButton ? 1 : 0) | (b & Qt::RightButton ? 2 : 0) | (b & Qt::MiddleButton ? 4 : 0);
}
// Shift maps to 1, Control to 2, Alt to 4 and Meta to 8; this is the modifiers value handed to
// onKey_.
quint32 modifierBits(Qt::KeyboardModifiers m) {
  return (m & Qt::ShiftModifier ? 1u : 0u) | (m & Qt::ControlModifier ? 2u : 0u) | (m & Qt::AltModifier ? 4u : 0u) |
         (m & Qt::MetaModifier ? 8u : 0u);
}
}  // namespace

void RemoteVideoView::mousePressEvent(QMouseEvent* e) {
  // A click takes the focus, so the keys that follow reach this view.
  setFocus(Qt::MouseFocusReason);
  buttons_ = buttonBits(e->buttons());
  emitPointer(e->position(), 0);
}

void RemoteVideoView::mouseMoveEvent(QMouseEvent* e) {
  buttons_ = buttonBits(e->buttons());
  emitPointer(e->position(), 0);
}

void RemoteVideoView::mouseReleaseEvent(QMouseEvent* e) {
  // A release ends the whole press on the remote PC, whatever the event says
  // is still held: a button left down there would stay down for good.
  buttons_ = 0;
  emitPointer(e->position(), 0);
}

void RemoteVideoView::wheelEvent(QWheelEvent* e) {
  e->accept();
  // A scroll phase together with a pixel delta is treated as a trackpad; anything else goes down
  // the angle-delta path below.
  if (e->phase() != Qt::NoScrollPhase && !e->pixelDelta().isNull()) {
    // Trackpad: vertical pan in steps of 6 px, sent as pan / 60.
    if (e->phase() == Qt::ScrollBegin) pan_ = 0;
    // pan_ builds up until it reaches 6 px in either direction, and then the whole amount is sent
    // and reset. Three updates of 2 px send one scroll of 6/60 = 0.1. Horizontal pixel deltas are
    // ignored.
    pan_ += e->pixelDelta().y();
    if (std::abs(pan_) >= 6) {
      const double a = std::exchange(pan_, 0);
      emitPointer(e->position(), a / 60);
    }
    return;
  }
  // Qt counts a turn away from the user (up) as positive, as the remote PC
  // does: a notch of 120 is 2 up there.
  const double dy = e->angleDelta().y();
  // A wheel turn that is only horizontal has dy 0 and sends nothing.
  if (dy == 0) return;
  emitPointer(e->position(), dy / 60);
}

void RemoteVideoView::key(quint32 keycode, bool down, Qt::KeyboardModifiers modifiers) {
  // Keycodes that have no usage are dropped, for both presses and releases.
  const auto usage = hidUsageFromX11Keycode(keycode);
  if (!usage) return;
  const auto it = std::find(held_.begin(), held_.end(), *usage);
  if (down) {
    // Repeated presses are still sent each time, but held_ holds the usage only once, so a single
    // release clears it.
    if (it == held_.end()) held_.push_back(*usage);
  } else {
    // A release whose press this view never saw is not sent.
    if (it == held_.end()) return;
    held_.erase(it);
  }
  if (onKey_) onKey_(*usage, down, modifierBits(modifiers));
}

void RemoteVideoView::releaseKeys() {
  // held_ is swapped out before any callback runs, so it is already empty while the releases go
  // out. The releases are sent in press order with modifiers 0.
  for (quint32 usage : std::exchange(held_, {}))
    if (onKey_) onKey_(usage, false, 0);
}

void RemoteVideoView::keyPressEvent(QKeyEvent* e) {
  e->accept();
  // The native scan code is used as the X11 keycode that key() expects.
  key(e->nativeScanCode(), true, e->modifiers());
}

void RemoteVideoView::keyReleaseEvent(QKeyEvent* e) {
  e->accept();
  // Auto-repeat releases are dropped so the remote PC sees the key as still held; the repeated
  // presses still go through key().
  if (e->isAutoRepeat()) return;
  key(e->nativeScanCode(), false, e->modifiers());
}

void RemoteVideoView::focusOutEvent(QFocusEvent* e) {
  // Losing the focus sends a release for every held key, so none stays down on the remote PC.
  releaseKeys();
  QWidget::focusOutEvent(e);
}

}  // namespace zelk::app
