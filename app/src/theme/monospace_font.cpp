#include "theme/monospace_font.h"

#include <QFontDatabase>
#include <QRawFont>

namespace zelk::app {
namespace {

// Whether the font the family resolves to has a glyph of its own for each
// character (no fallback to another font) and one advance for all of them.
bool oneAdvance(const QFont& font) {
  const QRawFont raw = QRawFont::fromFont(font);
  if (!raw.isValid()) return false;
  for (QChar c : kMonospaceCharacters)
    if (!raw.supportsCharacter(c)) return false;
  const QList<quint32> glyphs = raw.glyphIndexesForString(kMonospaceCharacters.toString());
  const QList<QPointF> advances = raw.advancesForGlyphIndexes(glyphs);
  if (advances.isEmpty() || advances.front().x() <= 0) return false;
  for (const QPointF& a : advances)
    if (qAbs(a.x() - advances.front().x()) > 1e-3) return false;
  return true;
}

}  // namespace

QFont monospaceFont(const QFont& preferred) {
  if (oneAdvance(preferred)) return preferred;
  for (const QString& family : QFontDatabase::families()) {
    // Symbol fonts (such as the icon font) may map Latin letters to icons.
    if (!QFontDatabase::isFixedPitch(family) || QFontDatabase::isPrivateFamily(family) ||
        !QFontDatabase::writingSystems(family).contains(QFontDatabase::Latin))
      continue;
    QFont candidate = preferred;
    candidate.setFamilies({family});
    if (oneAdvance(candidate)) return candidate;
  }
  return preferred;
}

QFont monospaceFont() {
  // The check lays glyphs out, and the installed fonts stay as they are
  // while the program runs: the family is chosen once. (A family name, not a
  // font, is kept: a static font would outlive the application's font cache.)
  const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  static const QStringList families = monospaceFont(system).families();
  QFont f = system;
  f.setFamilies(families);
  return f;
}

}  // namespace zelk::app
