// AppTheme: the application's light and dark looks, both derived from one
// seed colour by the Material 3 rule (tonal palettes of the seed's hue and
// the fixed tones of each colour role). The two differ only in brightness.
//
// THREADING: pure values, GUI thread for applying them.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

class QApplication;
class QWidget;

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

// Fixed colours that carry a status, the same in both looks.
inline constexpr QRgb kReadyGreen = 0xFF16A34A;
inline constexpr QRgb kWarnAmber = 0xFFFF8F00;

// Corner radii of the style sheet's buttons: filled, tonal and danger ones,
// and text buttons (a pill at their least height).
inline constexpr int kButtonRadius = 10;
inline constexpr int kTextButtonRadius = 16;

struct Theme {
  bool dark = false;
  ColorScheme scheme;
  QPalette palette() const;
  // Cards, buttons, text fields, navigation, and the text colours that
  // widgets ask for by role with setInk().
  QString styleSheet() const;
};

// Text colour roles a widget can take: "muted" (on-surface-variant),
// "outline", "primary", "error", "ready" (green), "warn" (amber), or empty
// for the ordinary text colour. The application's style sheet colours them,
// so the colour survives re-parenting and re-polishing.
void setInk(QWidget* w, const char* role);

// Whether the desktop asks applications for a dark look: the platform's own
// palette, GTK_THEME ending in ":dark", or the desktop portal's colour scheme.
bool desktopPrefersDark();

class AppTheme {
 public:
  static constexpr quint32 kSeed = 0xFF10B4A0;
  static Theme light() { return build(false); }
  static Theme dark() { return build(true); }
  // Gives the application the theme's style, palette and style sheet.
  static void apply(QApplication& app, const Theme& theme);
  // The scheme whose brightness matches a palette's window colour.
  static ColorScheme schemeFor(const QPalette& palette) {
    return build(palette.color(QPalette::Window).lightness() < 128).scheme;
  }

 private:
  static Theme build(bool dark);
};

}  // namespace zelk::app
