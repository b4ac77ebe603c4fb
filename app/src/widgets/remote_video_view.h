// RemoteVideoView: paints the newest remote-screen image, scaled to fit
// inside the view with its aspect ratio kept, on black; while there is no
// image it shows a slowly moving glow and which PC it waits for. Pointer positions are sent relative
// to the picture (0..1), keys as USB HID usages; keys still held are released
// when the view loses the focus or goes away.
//
// THREADING: GUI thread.
#pragma once

#include "base/broadcast.h"

#include <QImage>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <vector>

namespace zelk::app {

class RemoteVideoView : public QWidget {
  Q_OBJECT
 public:
  using OnPointer = std::function<void(double x, double y, int buttons, double scroll)>;
  using OnKey = std::function<void(quint32 usage, bool down, quint32 modifiers)>;

  RemoteVideoView(Broadcast<QImage>& frames, QString label, OnPointer onPointer = {}, OnKey onKey = {},
                  QWidget* parent = nullptr);
  ~RemoteVideoView() override;

  const QImage& frame() const { return frame_; }
  // Where the picture is drawn: the whole view before the first image.
  QRectF pictureRect() const;
  bool live() const { return live_; }
  // The placeholder's band text while no image is shown.
  QString bandText() const;
  // The placeholder animation's phase, 0..1 over 8 s.
  double phase() const;
  // A key by its X11 keycode; what key events and tests both go through.
  void key(quint32 keycode, bool down, Qt::KeyboardModifiers modifiers);
  void releaseKeys();

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  bool focusNextPrevChild(bool) override { return false; }

 private:
  void emitPointer(QPointF pos, double scroll);
  void paintPlaceholder(QPainter& p);

  QString label_;
  OnPointer onPointer_;
  OnKey onKey_;
  bool live_ = false;
  int buttons_ = 0;
  double pan_ = 0;
  std::vector<quint32> held_;
  QImage frame_;
  QVariantAnimation anim_;
  bool shown_ = false;
  Subscription frames_;
};

}  // namespace zelk::app
