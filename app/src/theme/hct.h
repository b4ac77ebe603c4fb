// Hct: a colour as hue, chroma (CAM16 under the default viewing conditions)
// and tone (L* of CIELAB), and the solver that finds the sRGB colour nearest
// to a requested hue, chroma and tone. The theme's tonal palettes are made
// from it. Beside it, the contrast of two colours as a person reads it, by
// which the style picks the colours of lines that must be seen.
//
// THREADING: pure functions, any thread.
#pragma once

#include <QtGlobal>

namespace zelk::app {

struct Hct {
  double hue = 0;     // degrees, [0, 360)
  double chroma = 0;
  double tone = 0;    // [0, 100]

  static Hct fromArgb(quint32 argb);
  // The in-gamut colour with this hue and tone whose chroma is as close as
  // possible to the one asked for (lower when the gamut ends first).
  static quint32 solve(double hue, double chroma, double tone);
};

// Relative luminance of an sRGB colour (alpha ignored), 0 for black to 1 for
// white, as accessibility guidelines define it.
double relativeLuminance(quint32 argb);
// Their contrast ratio, (lighter + 0.05) / (darker + 0.05): 1 for equal
// luminance to 21 for black on white. Lines that must be seen want 3 or more.
double contrastRatio(quint32 a, quint32 b);

}  // namespace zelk::app
