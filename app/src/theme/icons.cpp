#include "theme/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolButton>

#include <functional>
#include <map>

namespace zelk::app {
namespace {

using Draw = std::function<void(QPainter&)>;

// Each on a 24 x 24 grid, stroked with the pen set by the caller.
const std::map<QString, Draw>& drawings() {
  static const std::map<QString, Draw> d{
      {"monitor", [](QPainter& p) { p.drawRoundedRect(QRectF(3, 4, 18, 12), 1.5, 1.5); p.drawLine(8, 20, 16, 20); p.drawLine(12, 16, 12, 20); }},
      {"tune", [](QPainter& p) {
         for (int y : {6, 12, 18}) p.drawLine(3, y, 21, y);
         p.setBrush(p.pen().color());
         p.drawEllipse(QPointF(8, 6), 2, 2); p.drawEllipse(QPointF(15, 12), 2, 2); p.drawEllipse(QPointF(10, 18), 2, 2);
       }},
      {"restart", [](QPainter& p) { p.drawArc(QRectF(4, 4, 16, 16), 100 * 16, 300 * 16); p.drawLine(QPointF(10, 2.5), QPointF(12.5, 4.5)); p.drawLine(QPointF(12.5, 4.5), QPointF(10, 7)); }},
      {"chat", [](QPainter& p) { QPainterPath b; b.addRoundedRect(QRectF(3, 4, 18, 12), 3, 3); b.moveTo(7, 16); b.lineTo(6, 21); b.lineTo(12, 16); p.drawPath(b); }},
      {"hangup", [](QPainter& p) { QPainterPath h; h.moveTo(3, 14); h.cubicTo(8, 8, 16, 8, 21, 14); h.lineTo(18, 16); h.lineTo(16, 13); h.lineTo(8, 13); h.lineTo(6, 16); h.closeSubpath(); p.drawPath(h); }},
      {"speed", [](QPainter& p) { p.drawArc(QRectF(3, 5, 18, 18), 0, 180 * 16); p.drawLine(QPointF(12, 14), QPointF(17, 9)); }},
      {"ping", [](QPainter& p) { p.drawLine(4, 20, 4, 16); p.drawLine(9, 20, 9, 12); p.drawLine(14, 20, 14, 8); p.drawLine(19, 20, 19, 4); }},
      {"data", [](QPainter& p) { p.drawEllipse(QRectF(4, 4, 16, 16)); p.drawLine(12, 12, 12, 4); p.drawLine(12, 12, 19, 15); }},
      {"cloud", [](QPainter& p) { QPainterPath c; c.moveTo(7, 18); c.arcTo(QRectF(2, 10, 8, 8), 270, -180); c.arcTo(QRectF(6, 5, 11, 11), 160, -150); c.arcTo(QRectF(14, 10, 8, 8), 90, -180); c.closeSubpath(); p.drawPath(c); }},
      {"lan", [](QPainter& p) { p.drawRect(QRectF(9, 3, 6, 5)); p.drawRect(QRectF(3, 16, 6, 5)); p.drawRect(QRectF(15, 16, 6, 5)); p.drawLine(12, 8, 12, 12); p.drawLine(6, 12, 18, 12); p.drawLine(6, 12, 6, 16); p.drawLine(18, 12, 18, 16); }},
      {"help", [](QPainter& p) { p.drawEllipse(QRectF(3, 3, 18, 18)); p.drawArc(QRectF(9, 7, 6, 6), 180 * 16, -240 * 16); p.drawLine(QPointF(12, 13), QPointF(12, 15)); p.drawPoint(QPointF(12, 17.5)); }},
      {"close", [](QPainter& p) { p.drawLine(6, 6, 18, 18); p.drawLine(18, 6, 6, 18); }},
      {"attach", [](QPainter& p) { QPainterPath c; c.moveTo(15, 7); c.lineTo(15, 17); c.arcTo(QRectF(9, 14, 6, 6), 0, -180); c.lineTo(9, 6); c.arcTo(QRectF(9, 3, 8, 6), 180, -180); c.lineTo(17, 16); p.drawPath(c); }},
      {"send", [](QPainter& p) { QPainterPath s; s.moveTo(3, 4); s.lineTo(21, 12); s.lineTo(3, 20); s.lineTo(6, 12); s.closeSubpath(); p.drawPath(s); p.drawLine(6, 12, 13, 12); }},
      {"upload", [](QPainter& p) { p.drawLine(12, 17, 12, 4); p.drawLine(7, 9, 12, 4); p.drawLine(17, 9, 12, 4); p.drawLine(5, 20, 19, 20); }},
      {"download", [](QPainter& p) { p.drawLine(12, 4, 12, 17); p.drawLine(7, 12, 12, 17); p.drawLine(17, 12, 12, 17); p.drawLine(5, 20, 19, 20); }},
      {"done", [](QPainter& p) { p.drawEllipse(QRectF(3, 3, 18, 18)); p.drawLine(8, 12, 11, 15); p.drawLine(11, 15, 16, 9); }},
      {"error", [](QPainter& p) { p.drawEllipse(QRectF(3, 3, 18, 18)); p.drawLine(12, 7, 12, 13); p.drawPoint(QPointF(12, 16.5)); }},
      {"folder", [](QPainter& p) { QPainterPath f; f.moveTo(3, 6); f.lineTo(9, 6); f.lineTo(11, 8); f.lineTo(21, 8); f.lineTo(21, 19); f.lineTo(3, 19); f.closeSubpath(); p.drawPath(f); }},
  };
  return d;
}

}  // namespace

QIcon lineIcon(const QString& name, const QColor& color, bool badge) {
  QIcon icon;
  for (int scale : {1, 2}) {
    QPixmap pm(24 * scale, 24 * scale);
    pm.setDevicePixelRatio(scale);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (const auto it = drawings().find(name); it != drawings().end()) it->second(p);
    if (badge) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0xFFDC2626));
      p.drawEllipse(QPointF(20, 4), 3.5, 3.5);
    }
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

QToolButton* iconButton(const QString& objectName, const QString& tip, const QString& icon, const QColor& color,
                        QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(objectName);
  b->setAccessibleName(tip);
  b->setToolTip(tip);
  b->setIcon(lineIcon(icon, color));
  b->setProperty("icon", icon);
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::StrongFocus);
  return b;
}

}  // namespace zelk::app
