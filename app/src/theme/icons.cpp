#include "theme/icons.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QToolButton>

#include <map>

namespace zelk::app {
namespace {

// Short name -> the font's character (the font's own codepoint table).
const std::map<QString, char32_t>& glyphs() {
  static const std::map<QString, char32_t> g{
      {"add", 0xe145},        {"back", 0xe5c4},        {"attach", 0xe226},      {"badge", 0xea67},        {"cast", 0xe307},
      {"chat", 0xe0cb},       {"close", 0xe5cd},       {"cloud", 0xe2bd},        {"computer", 0xe30a},
      {"copy", 0xe14d},       {"data", 0xe1af},        {"delete", 0xe872},       {"desktop", 0xe30c},
      {"devices", 0xe1b1},    {"dns", 0xe875},         {"done", 0xe92d},         {"download", 0xf090},
      {"error", 0xe001},      {"fingerprint", 0xe90d}, {"folder", 0xe2c8},       {"hangup", 0xe0b1},
      {"help", 0xe8fd},       {"home", 0xe88a},        {"info", 0xe88e},         {"label", 0xe892},
      {"lan", 0xeb2f},        {"login", 0xea77},       {"service", 0xf10c},        {"link", 0xe157},        {"link_off", 0xe16f},     {"lock", 0xe897},
      {"monitor", 0xef5b},    {"more", 0xe5d4},        {"password", 0xf042},     {"phone", 0xe324},
      {"phone_lock", 0xe0dc}, {"pin", 0xf045},         {"ping", 0xebca},         {"restart", 0xf053},
      {"save", 0xe161},       {"send", 0xe163},        {"settings", 0xe8b8},     {"speed", 0xe9e4},
      {"tag", 0xe9ef},        {"tune", 0xe429},        {"upload", 0xf09b},       {"verified", 0xe8e8},
      {"visibility", 0xe8f4}, {"visibility_off", 0xe8f5},
  };
  return g;
}

constexpr QLatin1StringView kOutlined("_outlined");

QFont iconFont(int size) {
  QFont f(iconFontFamily());
  f.setPixelSize(size);
  f.setStyleStrategy(QFont::NoFontMerging);  // never another font's box
  return f;
}

// The font carries the filled style only. The outlined style of an icon is
// drawn from its filled shape, as Material's outlined home and settings icons
// are made (in units of the icons' 24-unit grid): the shape is hollowed to a
// band 2 units wide along its outer edge, and a round hole in it becomes a
// ring 2 units wide whose outer edge lies half a unit beyond the hole's.
QPainterPath outlinedGlyph(char32_t cp, int size) {
  const QFont f = iconFont(size);
  const QString text = QString::fromUcs4(&cp, 1);
  const QFontMetricsF m(f);
  const double unit = size / 24.0;
  QPainterPath glyph;
  // Where drawText() centres it in a size x size square.
  glyph.addText(QPointF((size - m.horizontalAdvance(text)) / 2, (size - m.height()) / 2 + m.ascent()), f, text);
  const QList<QPolygonF> contours = glyph.toSubpathPolygons();
  auto inside = [&](const QPolygonF& c) {
    for (const QPolygonF& other : contours)
      if (&other != &c && other.boundingRect().contains(c.boundingRect()) && other.boundingRect() != c.boundingRect())
        return true;
    return false;
  };
  QPainterPathStroker edge;
  edge.setWidth(4 * unit);  // 2 units on either side of the edge; the inner half stays
  edge.setJoinStyle(Qt::MiterJoin);
  QPainterPath out;
  for (const QPolygonF& c : contours) {
    QPainterPath contour;
    contour.addPolygon(c);
    contour.closeSubpath();
    if (!inside(c)) {
      out = out.united(edge.createStroke(contour).intersected(contour));
      continue;
    }
    const QRectF hole = c.boundingRect();
    const double r = (hole.width() + hole.height()) / 4 + unit / 2;
    QPainterPath ring;
    ring.addEllipse(hole.center(), r, r);
    QPainterPath middle;
    middle.addEllipse(hole.center(), r - 2 * unit, r - 2 * unit);
    out = out.united(ring.subtracted(middle));
  }
  return out;
}

}  // namespace

QString iconFontFamily() {
  static const QString family = [] {
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf"));
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.first();
  }();
  return family;
}

QStringList iconNames() {
  QStringList names;
  for (const auto& [name, cp] : glyphs()) names << name;
  return names;
}

char32_t iconCodepoint(const QString& name) {
  const auto it = glyphs().find(name.endsWith(kOutlined) ? name.chopped(kOutlined.size()) : name);
  return it == glyphs().end() ? 0 : it->second;
}

QPixmap iconPixmap(const QString& name, const QColor& color, int size) {
  constexpr int kScale = 2;  // sharp on high-density screens too
  QPixmap pm(size * kScale, size * kScale);
  pm.setDevicePixelRatio(kScale);
  pm.fill(Qt::transparent);
  if (const char32_t cp = iconCodepoint(name)) {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    if (name.endsWith(kOutlined)) {
      p.fillPath(outlinedGlyph(cp, size), color);
    } else {
      p.setFont(iconFont(size));
      p.setPen(color);
      p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, QString::fromUcs4(&cp, 1));
    }
  }
  return pm;
}

QIcon materialIcon(const QString& name, const QColor& color, bool badge) {
  QPixmap pm = iconPixmap(name, color, kIconSize);
  if (badge) {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFFDC2626));
    p.drawEllipse(QPointF(20, 4), 3.5, 3.5);
  }
  return QIcon(pm);
}

QLabel* iconLabel(const QString& name, const QColor& color, int size, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(iconPixmap(name, color, size));
  l->setProperty("icon", name);
  l->setFixedSize(size, size);
  return l;
}

QToolButton* iconButton(const QString& objectName, const QString& tip, const QString& icon, const QColor& color,
                        QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(objectName);
  b->setAccessibleName(tip);
  b->setToolTip(tip);
  b->setIcon(materialIcon(icon, color));
  b->setIconSize(QSize(kIconSize, kIconSize));
  b->setProperty("iconName", icon);
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::StrongFocus);
  return b;
}

}  // namespace zelk::app
