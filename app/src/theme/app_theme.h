// AppTheme: the application's light and dark looks, both derived from one
// seed colour by the Material 3 rule (tonal palettes of the seed's hue and
// the fixed tones of each colour role). The two differ only in brightness.
//
// THREADING: pure values, GUI thread for applying them.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

namespace zelk::app {

// The colour roles of one scheme.
struct ColorScheme {
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
  QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  QColor error, onError, errorContainer, onErrorContainer;
  QColor background, onBackground, surface, onSurface, surfaceVariant, onSurfaceVariant;
  QColor outline, outlineVariant, shadow, scrim, inverseSurface, inverseOnSurface, inversePrimary;

  static ColorScheme fromSeed(quint32 seedArgb, bool dark);
};

struct Theme {
  bool dark = false;
  ColorScheme scheme;
  QPalette palette() const;
  // Cards, filled buttons and text fields.
  QString styleSheet() const;
};

class AppTheme {
 public:
  static constexpr quint32 kSeed = 0xFF10B4A0;
  static Theme light() { return build(false); }
  static Theme dark() { return build(true); }
  // The scheme whose brightness matches a palette's window colour.
  static ColorScheme schemeFor(const QPalette& palette) {
    return build(palette.color(QPalette::Window).lightness() < 128).scheme;
  }

 private:
  static Theme build(bool dark);
};

}  // namespace zelk::app
