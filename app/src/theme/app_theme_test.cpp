/*
 * Tests the theme against fixed expected values: every scheme role for the built-in seed in both
 * looks, HCT round trips and gamut clipping, contrast ratios of known pairs, the palette's mapping
 * of roles, and the desktop dark preference. It runs as a GUI-less QTest, so desktopPrefersDark
 * skips its platform palette check here. Role names each scheme member by pointer-to-member, so
 * one loop compares all of them.
 */
#include "theme/app_theme.h"

#include "theme/hct.h"

#include <QTest>

using namespace zelk::app;

namespace {

// The name is printed beside each colour so a failing comparison shows which role differs. Light
// and dark are lowercase #rrggbb, as QColor::name() writes them.
struct Role {
  const char* name;
  QColor ColorScheme::*member;
  const char* light;
  const char* dark;
};

// The reference implementation's schemes for the seed 0xFF10B4A0.
const Role kRoles[] = {
    {"primary", &ColorScheme::primary, "#006b5e", "#52dbc6"},
    {"onPrimary", &ColorScheme::onPrimary, "#ffffff", "#003730"},
    {"primaryContainer", &ColorScheme::primaryContainer, "#73f8e2", "#005047"},
    {"onPrimaryContainer", &ColorScheme::onPrimaryContainer, "#00201b", "#73f8e2"},
    {"secondary", &ColorScheme::secondary, "#4a635e", "#b1ccc5"},
    {"onSecondary", &ColorScheme::onSecondary, "#ffffff", "#1c3530"},
    {"secondaryContainer", &ColorScheme::secondaryContainer, "#cde8e1", "#334b46"},
    {"onSecondaryContainer", &ColorScheme::onSecondaryContainer, "#06201b", "#cde8e1"},
    {"tertiary", &ColorScheme::tertiary, "#446179", "#accae5"},
    {"onTertiary", &ColorScheme::onTertiary, "#ffffff", "#133348"},
    {"tertiaryContainer", &ColorScheme::tertiaryContainer, "#cae6ff", "#2c4a60"},
    {"onTertiaryContainer", &ColorScheme::onTertiaryContainer, "#001e30", "#cae6ff"},
    {"error", &ColorScheme::error, "#ba1a1a", "#ffb4ab"},
    {"onError", &ColorScheme::onError, "#ffffff", "#690005"},
    {"errorContainer", &ColorScheme::errorContainer, "#ffdad6", "#93000a"},
    {"onErrorContainer", &ColorScheme::onErrorContainer, "#410002", "#ffb4ab"},
    {"background", &ColorScheme::background, "#fafdfa", "#191c1b"},
    {"onBackground", &ColorScheme::onBackground, "#191c1b", "#e0e3e1"},
    {"surface", &ColorScheme::surface, "#fafdfa", "#191c1b"},
    {"onSurface", &ColorScheme::onSurface, "#191c1b", "#e0e3e1"},
    {"surfaceVariant", &ColorScheme::surfaceVariant, "#dae5e1", "#3f4946"},
    {"onSurfaceVariant", &ColorScheme::onSurfaceVariant, "#3f4946", "#bec9c5"},
    {"outline", &ColorScheme::outline, "#6f7976", "#899390"},
    {"outlineVariant", &ColorScheme::outlineVariant, "#bec9c5", "#3f4946"},
    {"shadow", &ColorScheme::shadow, "#000000", "#000000"},
    {"scrim", &ColorScheme::scrim, "#000000", "#000000"},
    {"inverseSurface", &ColorScheme::inverseSurface, "#2d3130", "#e0e3e1"},
    {"inverseOnSurface", &ColorScheme::inverseOnSurface, "#eff1ef", "#2d3130"},
    {"inversePrimary", &ColorScheme::inversePrimary, "#52dbc6", "#006b5e"},
};

}  // namespace

class AppThemeTest : public QObject {
  Q_OBJECT
 private slots:
  // QCOMPARE prints both sides on failure. Prefixing the role name to each side makes that message
  // say which role and which look failed.
  void roles_match_the_reference_for_the_seed() {
    const Theme light = AppTheme::light(), dark = AppTheme::dark();
    QVERIFY(!light.dark);
    QVERIFY(dark.dark);
    for (const Role& r : kRoles) {
      QCOMPARE(QString(r.name) + " " + (light.scheme.*r.member).name(), QString(r.name) + " " + r.light);
      QCOMPARE(QString(r.name) + " " + (dark.scheme.*r.member).name(), QString(r.name) + " " + r.dark);
    }
  }

  void hct_round_trips_in_gamut_colours() {
    // A colour read as hue, chroma and tone solves back to itself.
    for (quint32 argb : {0xFF10B4A0u, 0xFFFF0000u, 0xFF0000FFu, 0xFF808080u, 0xFFFFFFFFu, 0xFF000000u}) {
      const Hct h = Hct::fromArgb(argb);
      // Compared as hex strings so a mismatch prints readable colours. The list covers the seed,
      // saturated red and blue, a mid grey, white and black.
      QCOMPARE(QString::number(Hct::solve(h.hue, h.chroma, h.tone), 16), QString::number(argb, 16));
    }
    // Out-of-gamut chroma ends at the gamut with the tone kept.
    const Hct clipped = Hct::fromArgb(Hct::solve(200, 200, 50));
    QVERIFY(qAbs(clipped.tone - 50) < 0.5);
    QVERIFY(qAbs(clipped.hue - 200) < 2);
  }

  void contrast_ratio_of_known_pairs() {
    const struct {
      quint32 a, b;
      double ratio;
    } cases[] = {
        {0xFF000000, 0xFFFFFFFF, 21.0},  // the whole range
        {0xFFFFFFFF, 0xFF000000, 21.0},  // in either order
        {0xFF767676, 0xFFFFFFFF, 4.54},  // the grey that just passes for text on white
        {0xFF949494, 0xFFFFFFFF, 3.03},  // the grey that just passes for lines on white
        {0xFF006B5E, 0xFF006B5E, 1.0},
        {0x00FFFFFF, 0xFF000000, 21.0},  // alpha ignored
    };
    // Each ratio must be within 0.01 of the expected value. The failure message shows both colours
    // in hex and the measured ratio.
    for (const auto& c : cases)
      QVERIFY2(qAbs(contrastRatio(c.a, c.b) - c.ratio) < 0.01,
               qPrintable(QStringLiteral("%1 on %2: %3").arg(c.a, 0, 16).arg(c.b, 0, 16).arg(contrastRatio(c.a, c.b))));
    // These endpoints pin the luminance scale: channel 0 linearizes to 0 and channel 255 to 100,
    // so black gives 0 and white 1.
    QCOMPARE(relativeLuminance(0xFF000000), 0.0);
    QCOMPARE(relativeLuminance(0xFFFFFFFF), 1.0);
  }

  // The 16px radius appears in the card rule and, through kTextButtonRadius, in the text button
  // rule, so the check also shows that the radius placeholders were replaced.
  void palette_uses_the_roles() {
    const Theme t = AppTheme::dark();
    QCOMPARE(t.palette().color(QPalette::Window), t.scheme.surface);
    QCOMPARE(t.palette().color(QPalette::Highlight), t.scheme.primary);
    QVERIFY(t.styleSheet().contains("border-radius: 16px"));
  }

  void dark_when_the_desktop_asks() {
    // No desktop portal here: only the theme variable speaks.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    const struct {
      const char* gtkTheme;
      bool dark;
    } cases[] = {{"Adwaita:dark", true}, {"Adwaita", false}, {"", false}};
    for (const auto& c : cases) {
      // An empty value sets the variable to "", which does not end in ":dark".
      qputenv("GTK_THEME", c.gtkTheme);
      QCOMPARE(desktopPrefersDark(), c.dark);
    }
    // Unset so that later tests do not inherit the last case's value.
    qunsetenv("GTK_THEME");
  }
};

// The GUI-less main creates only a QCoreApplication, so the QGuiApplication cast in
// desktopPrefersDark yields null.
QTEST_GUILESS_MAIN(AppThemeTest)
#include "app_theme_test.moc"
