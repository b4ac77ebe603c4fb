// Test helpers for what a person can make out on a rendered screen: texts in
// monospace that keep one advance per character.
#pragma once

#include <QFont>
#include <QFontMetricsF>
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

}  // namespace zelk::app::testing
