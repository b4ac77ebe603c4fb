#include "theme/app_theme.h"

#include "theme/hct.h"

#include <algorithm>

namespace zelk::app {
namespace {

struct Palette {
  double hue, chroma;
  QColor tone(double t) const { return QColor::fromRgba(Hct::solve(hue, chroma, t)); }
};

}  // namespace

ColorScheme ColorScheme::fromSeed(quint32 seedArgb, bool dark) {
  const Hct seed = Hct::fromArgb(seedArgb);
  const Palette a1{seed.hue, std::max(48.0, seed.chroma)};
  const Palette a2{seed.hue, 16};
  const Palette a3{seed.hue + 60, 24};
  const Palette n1{seed.hue, 4};
  const Palette n2{seed.hue, 8};
  const Palette e{25, 84};
  // Tones of each role: {light, dark}.
  auto pick = [dark](const Palette& p, double light, double darkTone) { return p.tone(dark ? darkTone : light); };
  ColorScheme s;
  s.primary = pick(a1, 40, 80);
  s.onPrimary = pick(a1, 100, 20);
  s.primaryContainer = pick(a1, 90, 30);
  s.onPrimaryContainer = pick(a1, 10, 90);
  s.secondary = pick(a2, 40, 80);
  s.onSecondary = pick(a2, 100, 20);
  s.secondaryContainer = pick(a2, 90, 30);
  s.onSecondaryContainer = pick(a2, 10, 90);
  s.tertiary = pick(a3, 40, 80);
  s.onTertiary = pick(a3, 100, 20);
  s.tertiaryContainer = pick(a3, 90, 30);
  s.onTertiaryContainer = pick(a3, 10, 90);
  s.error = pick(e, 40, 80);
  s.onError = pick(e, 100, 20);
  s.errorContainer = pick(e, 90, 30);
  s.onErrorContainer = pick(e, 10, 80);
  s.background = pick(n1, 99, 10);
  s.onBackground = pick(n1, 10, 90);
  s.surface = pick(n1, 99, 10);
  s.onSurface = pick(n1, 10, 90);
  s.surfaceVariant = pick(n2, 90, 30);
  s.onSurfaceVariant = pick(n2, 30, 80);
  s.outline = pick(n2, 50, 60);
  s.outlineVariant = pick(n2, 80, 30);
  s.shadow = pick(n1, 0, 0);
  s.scrim = pick(n1, 0, 0);
  s.inverseSurface = pick(n1, 20, 90);
  s.inverseOnSurface = pick(n1, 95, 20);
  s.inversePrimary = pick(a1, 80, 40);
  return s;
}

Theme AppTheme::build(bool dark) { return Theme{dark, ColorScheme::fromSeed(kSeed, dark)}; }

QPalette Theme::palette() const {
  const ColorScheme& s = scheme;
  QPalette p;
  p.setColor(QPalette::Window, s.surface);
  p.setColor(QPalette::WindowText, s.onSurface);
  p.setColor(QPalette::Base, s.surface);
  p.setColor(QPalette::AlternateBase, s.surfaceVariant);
  p.setColor(QPalette::Text, s.onSurface);
  p.setColor(QPalette::PlaceholderText, s.onSurfaceVariant);
  p.setColor(QPalette::Button, s.surfaceVariant);
  p.setColor(QPalette::ButtonText, s.onSurfaceVariant);
  p.setColor(QPalette::Highlight, s.primary);
  p.setColor(QPalette::HighlightedText, s.onPrimary);
  p.setColor(QPalette::Link, s.primary);
  p.setColor(QPalette::ToolTipBase, s.inverseSurface);
  p.setColor(QPalette::ToolTipText, s.inverseOnSurface);
  p.setColor(QPalette::Mid, s.outlineVariant);
  p.setColor(QPalette::Disabled, QPalette::Text, s.outline);
  p.setColor(QPalette::Disabled, QPalette::WindowText, s.outline);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, s.outline);
  return p;
}

QString Theme::styleSheet() const {
  const ColorScheme& s = scheme;
  return QStringLiteral(
             "QFrame[card=\"true\"] { border: 1px solid %1; border-radius: 16px; }"
             "QPushButton[filled=\"true\"] { min-height: 44px; border-radius: 10px; padding: 0 16px;"
             " background: %2; color: %3; border: none; }"
             "QPushButton[filled=\"true\"]:disabled { background: %4; color: %5; }"
             "QLineEdit { border: 1px solid %5; border-radius: 4px; padding: 6px; }"
             "QLineEdit:focus { border: 2px solid %2; }"
             "QLabel[error=\"true\"] { color: %6; }")
      .arg(s.outlineVariant.name(), s.primary.name(), s.onPrimary.name(), s.surfaceVariant.name(),
           s.outline.name(), s.error.name());
}

}  // namespace zelk::app
