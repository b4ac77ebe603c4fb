// Test helpers for what a person can make out on a rendered screen: texts in
// monospace that keep one advance per character, and lines (focus rings,
// outlines) measured by their contrast with what lies on either side.
#pragma once

#include "theme/hct.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPoint>
#include <QString>
#include <QStringList>

namespace zelk::app::testing {

// The characters of `chars` whose advance in `font`, as Qt lays them out
// (with any font it falls back to), differs from the first one's, each with
// its advance (the first few); empty when they all have one advance.
inline QString unevenAdvances(const QFont& font, QStringView chars) {
  const QFontMetricsF m(font);
  const qreal first = m.horizontalAdvance(chars.front());
  QStringList out;
  for (QChar c : chars)
    if (qAbs(m.horizontalAdvance(c) - first) > 0.01)
      out << QStringLiteral("'%1' %2").arg(c).arg(m.horizontalAdvance(c));
  if (out.isEmpty()) return {};
  const qsizetype all = out.size();
  out = out.mid(0, 6);
  return QStringLiteral("%1 of %2 characters not %3 wide: %4%5")
      .arg(all)
      .arg(chars.size())
      .arg(first)
      .arg(out.join(", "), all > out.size() ? QStringLiteral(", ...") : QString());
}

inline double contrast(QRgb a, QRgb b) { return contrastRatio(a, b); }

// A line crossed by a straight run of pixels from outside a control inwards:
// the colour before it, the line's colours, the colour after it, and the
// contrast of the line with each side (the best of the line's two pixels
// nearest that side, so a line whose edge falls between pixels still counts).
struct Crossing {
  QRgb outside = 0, inside = 0;
  QList<QRgb> line;
  double vsOutside = 0, vsInside = 0;

  QString describe() const {
    QStringList l;
    for (QRgb c : line) l << QColor(c).name();
    return QStringLiteral("%1 | %2 | %3: %4:1 against the outside, %5:1 against the inside")
        .arg(QColor(outside).name(), l.join(' '), QColor(inside).name())
        .arg(vsOutside, 0, 'f', 2)
        .arg(vsInside, 0, 'f', 2);
  }
};

inline Crossing crossing(QRgb outside, const QList<QRgb>& line, QRgb inside) {
  Crossing c{outside, inside, line, 0, 0};
  for (qsizetype i = 0; i < std::min<qsizetype>(2, line.size()); ++i) {
    c.vsOutside = std::max(c.vsOutside, contrast(line[i], outside));
    c.vsInside = std::max(c.vsInside, contrast(line[line.size() - 1 - i], inside));
  }
  return c;
}

// A focus ring: from `from` (outside the control) `steps` pixels along
// `step`, the first run of pixels where the focused picture differs from the
// unfocused one, between the unfocused picture's colours before and after it.
// Nothing found gives an empty line.
inline Crossing ringCrossing(const QImage& focused, const QImage& unfocused, QPoint from, QPoint step, int steps) {
  QList<QRgb> line;
  QRgb before = unfocused.pixel(from), after = before;
  for (QPoint p = from; steps-- > 0 && unfocused.rect().contains(p); p += step) {
    const bool changed = focused.pixel(p) != unfocused.pixel(p);
    if (changed) {
      line << focused.pixel(p);
    } else if (line.isEmpty()) {
      before = unfocused.pixel(p);
    } else {
      after = unfocused.pixel(p);
      break;
    }
  }
  if (line.isEmpty()) return {before, before, {}, 0, 0};
  return crossing(before, line, after);
}

// An outline: the pixel between `outside` and `inside` (a straight run)
// that stands out most from the colour at `outside`, against that colour and
// the colour at `inside`.
inline Crossing outlineCrossing(const QImage& img, QPoint outside, QPoint inside) {
  const QPoint d = inside - outside;
  const int n = std::max(std::abs(d.x()), std::abs(d.y()));
  const QPoint step(d.x() ? d.x() / std::abs(d.x()) : 0, d.y() ? d.y() / std::abs(d.y()) : 0);
  const QRgb out = img.pixel(outside), in = img.pixel(inside);
  QRgb best = out;
  for (int i = 1; i < n; ++i) {
    const QRgb c = img.pixel(outside + step * i);
    if (contrast(c, out) > contrast(best, out)) best = c;
  }
  return crossing(out, {best}, in);
}

}  // namespace zelk::app::testing
