/*
 * Builds the application's colour scheme from one seed colour, turns it into a Qt palette and a
 * style sheet, and reads whether the desktop prefers a dark look. fromSeed reads the seed's hue
 * and chroma, makes tonal palettes around that hue, and gives each role a fixed tone for light or
 * dark; AppTheme::build wraps the result in a Theme. apply installs the style, then the palette,
 * then the style sheet, whose placeholders are filled from the same scheme. setInk changes a
 * widget's text role so the style sheet's property selectors recolour it.
 */
#include "theme/app_theme.h"

#include "theme/app_style.h"
#include "theme/hct.h"
#include "theme/icons.h"

#include <QApplication>
#include <QGuiApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace zelk::app {
namespace {

// A hue and chroma held fixed while the tone varies. Each tone() call solves for the sRGB colour
// nearest to that hue, chroma and tone, so a role's colours share a hue and differ in lightness.
struct Palette {
  double hue, chroma;
  QColor tone(double t) const { return QColor::fromRgba(Hct::solve(hue, chroma, t)); }
};

}  // namespace

ColorScheme ColorScheme::fromSeed(quint32 seedArgb, bool dark) {
  const Hct seed = Hct::fromArgb(seedArgb);
  // Only primary follows the seed's colourfulness: a seed of chroma 30 is raised to 48, one of 60
  // keeps 60. The other palettes use fixed chroma. Tertiary turns the hue by 60 degrees, and
  // values past 360 are wrapped by the solver. The error palette ignores the seed entirely.
  const Palette a1{seed.hue, std::max(48.0, seed.chroma)};
  const Palette a2{seed.hue, 16};
  const Palette a3{seed.hue + 60, 24};
  const Palette n1{seed.hue, 4};
  const Palette n2{seed.hue, 8};
  const Palette e{25, 84};
  // Tones of each role: {light, dark}.
  auto pick = [dark](const Palette& p, double light, double darkTone) { return p.tone(dark ? darkTone : light); };
  ColorScheme s;
  // In the dark look a role takes the mirrored tone: primary goes from 40 to 80 while onPrimary
  // goes from 100 to 20, so a fill and the text on it stay far apart in tone in both looks.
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
  // Its dark tone is 80, the same as error's, so in the dark look both roles resolve to one
  // colour.
  s.onErrorContainer = pick(e, 10, 80);
  s.background = pick(n1, 99, 10);
  s.onBackground = pick(n1, 10, 90);
  s.surface = pick(n1, 99, 10);
  s.onSurface = pick(n1, 10, 90);
  s.surfaceVariant = pick(n2, 90, 30);
  s.onSurfaceVariant = pick(n2, 30, 80);
  s.outline = pick(n2, 50, 60);
  s.outlineVariant = pick(n2, 80, 30);
  // Tone 0 makes the solver return black whatever the chroma, so shadow and scrim are black in
  // both looks.
  s.shadow = pick(n1, 0, 0);
  s.scrim = pick(n1, 0, 0);
  s.inverseSurface = pick(n1, 20, 90);
  s.inverseOnSurface = pick(n1, 95, 20);
  s.inversePrimary = pick(a1, 80, 40);
  return s;
}

// Both looks come from the same seed constant, so switching between light and dark changes tones
// only.
Theme AppTheme::build(bool dark) { return Theme{dark, ColorScheme::fromSeed(kSeed, dark)}; }

// setColor without a group sets every colour group. The three Disabled calls come last so they
// override only the disabled text colours, with outline.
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

// The template names roles as @name placeholders. They are replaced by the #rrggbb strings that
// QColor::name() gives, which carry no alpha.
QString Theme::styleSheet() const {
  const ColorScheme& s = scheme;
  auto c = [](const QColor& col) { return col.name(); };
  QString css = QStringLiteral(
      "QFrame[card=\"true\"] { border: 1px solid @outlineVariant; border-radius: 16px; }"
      "QFrame[card=\"true\"] QLabel, QFrame[card=\"true\"] QScrollArea { border: none; }"
      "QPushButton[filled=\"true\"] { min-height: 44px; border-radius: @buttonRadius; padding: 0 16px;"
      " background: @primary; color: @onPrimary; border: none; }"
      "QPushButton[filled=\"true\"]:disabled { background: @surfaceVariant; color: @outline; }"
      "QPushButton[tonal=\"true\"] { min-height: 40px; border-radius: @buttonRadius; padding: 0 16px;"
      " background: @secondaryContainer; color: @onSecondaryContainer; border: none; }"
      "QPushButton[danger=\"true\"] { min-height: 44px; border-radius: @buttonRadius; padding: 0 16px;"
      " background: @error; color: @onError; border: none; }"
      "QPushButton[textButton=\"true\"] { border: none; background: transparent; color: @primary; padding: 6px 12px;"
      " min-height: 32px; border-radius: @textButtonRadius; }"
      "QPushButton[textButton=\"true\"]:hover { background: @primaryContainer; }"
      "QPushButton[textButton=\"true\"]:disabled { color: @outline; }"
      "QPushButton[entry=\"true\"] { border: none; background: transparent; color: @onSurface; text-align: left;"
      " padding: 10px 4px; }"
      "QPushButton[entry=\"true\"]:hover { background: @surfaceVariant; }"
      "QLineEdit { border: 1px solid @outline; border-radius: 4px; padding: 6px; background: @surface;"
      " color: @onSurface; }"
      "QLineEdit:focus { border: 2px solid @primary; }"
      "QPlainTextEdit { border: 1px solid @outline; border-radius: 4px; background: @surface; color: @onSurface; }"
      "QPlainTextEdit:focus { border: 2px solid @primary; }"
      "QLabel[error=\"true\"], QLabel[ink=\"error\"] { color: @error; }"
      "QLabel[ink=\"muted\"] { color: @onSurfaceVariant; }"
      "QLabel[ink=\"outline\"] { color: @outline; }"
      "QLabel[ink=\"primary\"] { color: @primary; }"
      "QLabel[ink=\"ready\"] { color: @ready; }"
      "QLabel[ink=\"warn\"] { color: @warn; }"
      "QLabel[fieldLabel=\"true\"] { color: @onSurfaceVariant; }"
      "QToolTip { background: @inverseSurface; color: @inverseOnSurface; border: none; padding: 4px; }"
      "QCheckBox { color: @onSurface; }"
      "QScrollBar:vertical { width: 8px; background: transparent; }"
      "QScrollBar::handle:vertical { background: @outlineVariant; border-radius: 4px; min-height: 24px; }"
      "QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }");
  // Example of the ordering rule: replacing @surface first would turn @surfaceVariant into a hex
  // colour followed by the text Variant, which the style sheet parser cannot read.
  const std::pair<const char*, QColor> roles[] = {
      {"@outlineVariant", s.outlineVariant}, {"@onPrimary", s.onPrimary},
      {"@primaryContainer", s.primaryContainer}, {"@primary", s.primary},
      {"@surfaceVariant", s.surfaceVariant}, {"@secondaryContainer", s.secondaryContainer},
      {"@onSecondaryContainer", s.onSecondaryContainer}, {"@onError", s.onError},
      {"@error", s.error}, {"@outline", s.outline},
      {"@onSurfaceVariant", s.onSurfaceVariant}, {"@onSurface", s.onSurface},
      {"@surface", s.surface}, {"@inverseSurface", s.inverseSurface},
      {"@inverseOnSurface", s.inverseOnSurface}, {"@ready", QColor::fromRgba(kReadyGreen)},
      {"@warn", QColor::fromRgba(kWarnAmber)},
  };
  // Longer names first where one is the start of another (listed so above).
  for (const auto& [name, col] : roles) css.replace(QLatin1String(name), c(col));
  // Neither radius placeholder contains a colour name, so running these after the colour loop
  // leaves them intact.
  css.replace(QLatin1String("@buttonRadius"), QStringLiteral("%1px").arg(kButtonRadius));
  css.replace(QLatin1String("@textButtonRadius"), QStringLiteral("%1px").arg(kTextButtonRadius));
  return css;
}

// QApplication::setStyle takes ownership of the new style and resets the application palette, so
// the palette has to be set after it. The icon font call registers the font family once, before
// any icon is painted.
void AppTheme::apply(QApplication& app, const Theme& theme) {
  QApplication::setStyle(new AppStyle);
  QApplication::setPalette(theme.palette());
  app.setStyleSheet(theme.styleSheet());
  iconFontFamily();  // loads the built-in icon font
}

// w must be non-null. Setting the role a widget already has returns early, so calling this on
// every update costs no repolish. An empty role matches no ink selector, so the widget falls back
// to the ordinary text colour.
void setInk(QWidget* w, const char* role) {
  if (w->property("ink").toString() == QLatin1String(role)) return;
  w->setProperty("ink", QString::fromLatin1(role));
  // A changed property takes effect at the next polish.
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

// The three sources are checked in order, and the first that says dark wins. Only the portal query
// can be slow: it blocks for up to 500 ms.
bool desktopPrefersDark() {
  // qobject_cast yields null for a core-only application or none at all, so the GUI palette is
  // read only when it exists. A lightness below 128, on a 0..255 scale, counts as a dark window
  // colour.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
      QGuiApplication::palette().color(QPalette::Window).lightness() < 128)
    return true;
  // For example, "Adwaita:dark" answers dark here, while "Adwaita" or an unset variable moves on
  // to the portal.
  if (qEnvironmentVariable("GTK_THEME").endsWith(QStringLiteral(":dark"))) return true;
  // The desktop portal's setting: 1 asks for dark, 2 for light, 0 has no preference.
  QDBusMessage read = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
  // The arguments name the setting's namespace and key.
  read << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  const QDBusMessage reply = QDBusConnection::sessionBus().call(read, QDBus::Block, 500);
  // A missing bus, a timeout or an error reply all arrive as a non-reply type, and the answer is
  // then light.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  QVariant v = reply.arguments().first();
  // The value comes wrapped in one or two variants.
  while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  // 0, 2, or a value that is not a number all give false.
  return v.toUInt() == 1;
}

}  // namespace zelk::app
