// RemoteVideoView: paints the newest remote-screen image, scaled to fit
// inside the view with its aspect ratio kept, on black; before the first
// image it shows which PC it waits for.
//
// THREADING: GUI thread.
#pragma once

#include "base/broadcast.h"

#include <QImage>
#include <QWidget>

namespace zelk::app {

class RemoteVideoView : public QWidget {
  Q_OBJECT
 public:
  RemoteVideoView(Broadcast<QImage>& frames, QString label, QWidget* parent = nullptr);
  ~RemoteVideoView() override;

  const QImage& frame() const { return frame_; }
  // Where the picture is drawn; empty before the first image.
  QRectF pictureRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString label_;
  QImage frame_;
  Subscription frames_;
};

}  // namespace zelk::app
