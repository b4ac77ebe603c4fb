/*
 * Converts between 8-bit sRGB and hue, chroma and tone. Hue and chroma come from CAM16 under one
 * fixed set of viewing conditions, and tone is CIELAB L*. fromArgb runs the forward model. solve
 * first tries Newton steps on CAM16 lightness J to hit the requested luminance exactly; when that
 * lands outside the RGB cube, it bisects across the cube's cross-section at that luminance for the
 * boundary colour nearest in hue. The viewing conditions are built once, on first use, and are
 * read by every conversion.
 */
#include "theme/hct.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace zelk::app {
namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;
constexpr double kPi = std::numbers::pi;

Vec3 mul(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}

// Inverse by cofactors divided by the determinant. It is used once, on the fixed discount matrix,
// to turn adapted responses back into linear RGB.
Mat3 inverse(const Mat3& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Mat3 r{};
  r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return r;
}

// Maps linear sRGB (0..100) to XYZ. Its middle row equals kYFromLinrgb, so Y here is relative
// luminance times 100.
constexpr Mat3 kXyzFromLinrgb{{{0.41233895, 0.35762064, 0.18051042},
                               {0.2126, 0.7152, 0.0722},
                               {0.01932141, 0.11916382, 0.95034478}}};
constexpr Mat3 kCam16FromXyz{{{0.401288, 0.650173, -0.051461},
                              {-0.250268, 1.204414, 0.045854},
                              {-0.002079, 0.048952, 0.953127}}};
constexpr Vec3 kYFromLinrgb{0.2126, 0.7152, 0.0722};
// The white point in XYZ, scaled so that Y = 100.
constexpr Vec3 kWhite{95.047, 100.0, 108.883};

// Wraps into [0, 360): -30 becomes 330 and 725 becomes 5.
double sanitizeDegrees(double d) {
  d = std::fmod(d, 360.0);
  return d < 0 ? d + 360.0 : d;
}
// Adding 8π keeps fmod's argument positive for any input above -8π, so the result lies in [0, 2π)
// for the hue differences passed in.
double sanitizeRadians(double a) { return std::fmod(a + kPi * 8, kPi * 2); }

// A cube root above the threshold (216/24389, about 0.008856) and a straight line below it.
// labInvf undoes this piecewise.
double labF(double t) {
  constexpr double e = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
  return t > e ? std::cbrt(t) : (kappa * t + 16) / 116;
}
double labInvf(double ft) {
  constexpr double e = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
  const double ft3 = ft * ft * ft;
  return ft3 > e ? ft3 : (116 * ft - 16) / kappa;
}
// yFromLstar(50) ≈ 18.42 and lstarFromY(100) = 100; both scales run from 0 to 100.
double yFromLstar(double lstar) { return 100.0 * labInvf((lstar + 16.0) / 116.0); }
double lstarFromY(double y) { return labF(y / 100.0) * 116.0 - 16.0; }

// sRGB channel 0..255 to linear 0..100 and back.
double linearized(int c) {
  const double n = c / 255.0;
  // Channel 0 gives 0 and channel 255 gives 100; trueDelinearized is the inverse curve.
  return (n <= 0.040449936 ? n / 12.92 : std::pow((n + 0.055) / 1.055, 2.4)) * 100.0;
}
double trueDelinearized(double c) {
  const double n = c / 100.0;
  return (n <= 0.0031308 ? n * 12.92 : 1.055 * std::pow(n, 1.0 / 2.4) - 0.055) * 255.0;
}
// Rounds, then clamps, so a linear value slightly below 0 or above 100 lands on 0 or 255.
int delinearized(double c) { return std::clamp(static_cast<int>(std::lround(trueDelinearized(c))), 0, 255); }

// Alpha is always 0xFF, so a produced colour is never 0; findResultByJ relies on this to use 0 as
// its failure value.
quint32 argbFromLinrgb(const Vec3& l) {
  return 0xFF000000u | (quint32(delinearized(l[0])) << 16) | (quint32(delinearized(l[1])) << 8) |
         quint32(delinearized(l[2]));
}
// A grey whose three channels all come from the one luminance of that L*.
quint32 argbFromLstar(double lstar) {
  const quint32 c = quint32(delinearized(yFromLstar(lstar)));
  return 0xFF000000u | (c << 16) | (c << 8) | c;
}

// The default viewing conditions: D65, adapting luminance of a 50 L*
// background at 200 lux, average surround.
struct Viewing {
  double n, aw, nbb, ncb, c, nc, fl, z;
  Vec3 rgbD;
  // The forward matrix takes linear RGB straight to discounted, luminance-scaled responses, so
  // hueOf needs one multiply; findResultByJ uses the inverse to come back.
  Mat3 scaledDiscountFromLinrgb, linrgbFromScaledDiscount;

  Viewing() {
    // Worked value: (200/π ≈ 63.66) × 18.42 / 100 ≈ 11.73.
    const double adapting = (200.0 / kPi) * yFromLstar(50.0) / 100.0;
    const Vec3 w = mul(kCam16FromXyz, kWhite);
    const double f = 0.8 + 2.0 / 10.0;
    // f is 1.0, so c = 0.59 + 0.10 × 1 = 0.69 and nc = 1.
    c = 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0);
    double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adapting - 42.0) / 92.0));
    d = std::clamp(d, 0.0, 1.0);
    nc = f;
    for (int i = 0; i < 3; ++i) rgbD[i] = d * (100.0 / w[i]) + 1.0 - d;
    const double k = 1.0 / (5.0 * adapting + 1.0), k4 = k * k * k * k, k4f = 1.0 - k4;
    fl = k4 * adapting + 0.1 * k4f * k4f * std::cbrt(5.0 * adapting);
    // n ≈ 18.42 / 100 ≈ 0.184, so z ≈ 1.48 + 0.429 ≈ 1.909.
    n = yFromLstar(50.0) / kWhite[1];
    z = 1.48 + std::sqrt(n);
    nbb = 0.725 / std::pow(n, 0.2);
    ncb = nbb;
    Vec3 a{};
    for (int i = 0; i < 3; ++i) {
      const double factor = std::pow(fl * rgbD[i] * w[i] / 100.0, 0.42);
      a[i] = 400.0 * factor / (factor + 27.13);
    }
    aw = (2.0 * a[0] + a[1] + 0.05 * a[2]) * nbb;
    Mat3 discount{};
    for (int i = 0; i < 3; ++i) discount[i][i] = rgbD[i] * fl / 100.0;
    scaledDiscountFromLinrgb = mul(discount, mul(kCam16FromXyz, kXyzFromLinrgb));
    linrgbFromScaledDiscount = inverse(scaledDiscountFromLinrgb);
  }
};

// A function-local static is initialized once on first use, even when several threads reach it
// first, and is read-only afterwards.
const Viewing& viewing() {
  static const Viewing v;
  return v;
}

// Compresses the magnitude as 400·x/(x+27.13), with x = |c|^0.42, and keeps the sign, so the
// output lies within (-400, 400). unadapt inverts this; for |a| above 400, base clamps to 0.
double adapt(double c) {
  const double af = std::pow(std::abs(c), 0.42);
  return (c < 0 ? -1.0 : c > 0 ? 1.0 : 0.0) * 400.0 * af / (af + 27.13);
}
double unadapt(double a) {
  const double base = std::max(0.0, 27.13 * std::abs(a) / (400.0 - std::abs(a)));
  return (a < 0 ? -1.0 : a > 0 ? 1.0 : 0.0) * std::pow(base, 1.0 / 0.42);
}

// Returns radians in (-π, π] from the same opponent formulas as fromArgb, without converting to
// degrees.
double hueOf(const Vec3& linrgb) {
  const Vec3 s = mul(viewing().scaledDiscountFromLinrgb, linrgb);
  const double r = adapt(s[0]), g = adapt(s[1]), b = adapt(s[2]);
  return std::atan2((r + g - 2.0 * b) / 9.0, (11.0 * r - 12.0 * g + b) / 11.0);
}

// True when b comes before c going forward from a. For example, a = 350°, b = 10° and c = 30° give
// differences of 20° and 40°, so the result is true.
bool cyclic(double a, double b, double c) { return sanitizeRadians(b - a) < sanitizeRadians(c - a); }

Vec3 lerp(const Vec3& s, double t, const Vec3& e) {
  return {s[0] + (e[0] - s[0]) * t, s[1] + (e[1] - s[1]) * t, s[2] + (e[2] - s[2]) * t};
}

// The n-th of the 12 edges of the RGB cube cut by the plane of luminance y.
Vec3 nthVertex(double y, int n) {
  // Bits of n choose the two fixed coordinates (n%4 ≤ 1 gives 0, otherwise 100; an even n gives 0,
  // otherwise 100), and the third is solved from y. For example, n = 1 fixes green at 0 and blue
  // at 100, so red = (y − 7.22)/0.2126. An edge the plane misses returns the {-1,-1,-1} sentinel.
  const double kr = kYFromLinrgb[0], kg = kYFromLinrgb[1], kb = kYFromLinrgb[2];
  const double a = n % 4 <= 1 ? 0.0 : 100.0, b = n % 2 == 0 ? 0.0 : 100.0;
  auto bounded = [](double x) { return x >= 0.0 && x <= 100.0; };
  if (n < 4) {
    const double r = (y - a * kg - b * kb) / kr;
    return bounded(r) ? Vec3{r, a, b} : Vec3{-1, -1, -1};
  }
  if (n < 8) {
    const double g = (y - b * kr - a * kb) / kg;
    return bounded(g) ? Vec3{b, g, a} : Vec3{-1, -1, -1};
  }
  const double bl = (y - a * kr - b * kg) / kb;
  return bounded(bl) ? Vec3{a, b, bl} : Vec3{-1, -1, -1};
}

// Walks the cut points and keeps a pair whose hues bracket the target. The first valid point seeds
// both ends, and the second always replaces one of them. After that, a point is taken only when
// its hue lies between the pair's hues, so the bracket only narrows. It returns two points on the
// cross-section's boundary.
std::array<Vec3, 2> bisectToSegment(double y, double target) {
  Vec3 left{-1, -1, -1}, right = left;
  double leftHue = 0, rightHue = 0;
  bool initialized = false, uncut = true;
  for (int n = 0; n < 12; ++n) {
    const Vec3 mid = nthVertex(y, n);
    if (mid[0] < 0) continue;
    const double midHue = hueOf(mid);
    if (!initialized) {
      left = right = mid;
      leftHue = rightHue = midHue;
      initialized = true;
      continue;
    }
    if (uncut || cyclic(leftHue, midHue, rightHue)) {
      uncut = false;
      if (cyclic(leftHue, target, midHue)) {
        right = mid;
        rightHue = midHue;
      } else {
        left = mid;
        leftHue = midHue;
      }
    }
  }
  return {left, right};
}

// Linear value (0..100) halfway between two neighbouring 8-bit sRGB steps.
double criticalPlane(int i) {
  // i = 127 gives n = 0.5: the linear value midway between codes 127 and 128, on the same curve as
  // linearized.
  const double n = (i + 0.5) / 255.0;
  return (n <= 0.040449936 ? n / 12.92 : std::pow((n + 0.055) / 1.055, 2.4)) * 100.0;
}

// Refines the bracket along each axis where its ends differ. It bisects only at critical planes,
// so the ends finish at most one 8-bit step apart and their midpoint rounds to the right code.
Vec3 bisectToLimit(double y, double target) {
  auto [left, right] = bisectToSegment(y, target);
  double leftHue = hueOf(left);
  for (int axis = 0; axis < 3; ++axis) {
    if (left[axis] == right[axis]) continue;
    int lPlane, rPlane;
    if (left[axis] < right[axis]) {
      // Floor or ceil, chosen by direction, makes the two plane indices lie just outside the
      // segment's ends on this axis.
      lPlane = static_cast<int>(std::floor(trueDelinearized(left[axis]) - 0.5));
      rPlane = static_cast<int>(std::ceil(trueDelinearized(right[axis]) - 0.5));
    } else {
      lPlane = static_cast<int>(std::ceil(trueDelinearized(left[axis]) - 0.5));
      rPlane = static_cast<int>(std::floor(trueDelinearized(right[axis]) - 0.5));
    }
    // Eight halvings are enough for 255 steps (2^8 = 256). The loop stops early once the planes
    // are adjacent.
    for (int i = 0; i < 8; ++i) {
      if (std::abs(rPlane - lPlane) <= 1) break;
      const int mPlane = static_cast<int>(std::floor((lPlane + rPlane) / 2.0));
      const double coord = criticalPlane(mPlane);
      // The parameter places mid exactly on the chosen plane along this axis, with the other
      // coordinates interpolated.
      const Vec3 mid = lerp(left, (coord - left[axis]) / (right[axis] - left[axis]), right);
      const double midHue = hueOf(mid);
      if (cyclic(leftHue, target, midHue)) {
        right = mid;
        rPlane = mPlane;
      } else {
        left = mid;
        leftHue = midHue;
        lPlane = mPlane;
      }
    }
  }
  return {(left[0] + right[0]) / 2, (left[1] + right[1]) / 2, (left[2] + right[2]) / 2};
}

// Newton steps on J; 0 when the colour falls outside the gamut.
quint32 findResultByJ(double hueRadians, double chroma, double y) {
  const Viewing& vc = viewing();
  // The starting guess is J = 11·√Y; for example, Y = 18.42 gives J ≈ 47.2.
  double j = std::sqrt(y) * 11.0;
  const double tInner = 1.0 / std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
  const double eHue = 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
  const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
  const double hSin = std::sin(hueRadians), hCos = std::cos(hueRadians);
  for (int iter = 0; iter < 5; ++iter) {
    const double jn = j / 100.0;
    // A chroma of zero, or J at zero, sets alpha to 0 so √0 is never a divisor.
    const double alpha = chroma == 0.0 || j == 0.0 ? 0.0 : chroma / std::sqrt(jn);
    const double t = std::pow(alpha * tInner, 1.0 / 0.9);
    const double ac = vc.aw * std::pow(jn, 1.0 / vc.c / vc.z);
    const double p2 = ac / vc.nbb;
    const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
    const double a = gamma * hCos, b = gamma * hSin;
    const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
    const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
    const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
    const Vec3 lin = mul(vc.linrgbFromScaledDiscount, Vec3{unadapt(rA), unadapt(gA), unadapt(bA)});
    // A negative channel means the requested colour lies outside the cube, and the caller then
    // falls back to bisection.
    if (lin[0] < 0 || lin[1] < 0 || lin[2] < 0) return 0;
    const double fnj = kYFromLinrgb[0] * lin[0] + kYFromLinrgb[1] * lin[1] + kYFromLinrgb[2] * lin[2];
    if (fnj <= 0) return 0;
    // Accepts on convergence within 0.002 of Y, or at the fifth pass whatever the error. A channel
    // above 100.01, a small rounding allowance, still counts as outside.
    if (iter == 4 || std::abs(fnj - y) < 0.002) {
      if (lin[0] > 100.01 || lin[1] > 100.01 || lin[2] > 100.01) return 0;
      return argbFromLinrgb(lin);
    }
    // Treats Y as roughly proportional to J², so dY/dJ ≈ 2Y/J. For example, fnj = 20, y = 18 and j
    // = 50 give j = 50 − 2·50/40 = 47.5.
    j -= (fnj - y) * j / (2.0 * fnj);
  }
  return 0;
}

}  // namespace

// The alpha byte is ignored. White, with all channels linear at 100, gives Y = 100 and so tone
// 100.
Hct Hct::fromArgb(quint32 argb) {
  const Viewing& vc = viewing();
  const Vec3 lin{linearized(int((argb >> 16) & 0xFF)), linearized(int((argb >> 8) & 0xFF)),
                 linearized(int(argb & 0xFF))};
  const Vec3 xyz = mul(kXyzFromLinrgb, lin);
  const Vec3 rgbC = mul(kCam16FromXyz, xyz);
  Vec3 a{};
  for (int i = 0; i < 3; ++i) a[i] = adapt(vc.fl * vc.rgbD[i] * rgbC[i] / 100.0);
  const double ca = (11.0 * a[0] - 12.0 * a[1] + a[2]) / 11.0;
  const double cb = (a[0] + a[1] - 2.0 * a[2]) / 9.0;
  const double u = (20.0 * a[0] + 20.0 * a[1] + 21.0 * a[2]) / 20.0;
  const double p2 = (40.0 * a[0] + 20.0 * a[1] + a[2]) / 20.0;
  const double hue = sanitizeDegrees(std::atan2(cb, ca) * 180.0 / kPi);
  const double j = 100.0 * std::pow(p2 * vc.nbb / vc.aw, vc.c * vc.z);
  const double huePrime = hue < 20.14 ? hue + 360.0 : hue;
  const double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
  const double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
  const double t = p1 * std::hypot(ca, cb) / (u + 0.305);
  const double alpha = std::pow(1.64 - std::pow(0.29, vc.n), 0.73) * std::pow(t, 0.9);
  // Tone comes from XYZ Y through L*, and chroma from alpha scaled by √(J/100).
  return {hue, alpha * std::sqrt(j / 100.0), lstarFromY(xyz[1])};
}

quint32 Hct::solve(double hue, double chroma, double tone) {
  // Near-zero chroma and extreme tones return a grey of that L*; for example, tone 0 returns
  // 0xFF000000.
  if (chroma < 0.0001 || tone < 0.0001 || tone > 99.9999) return argbFromLstar(tone);
  const double hueRadians = sanitizeDegrees(hue) / 180.0 * kPi;
  const double y = yFromLstar(tone);
  if (const quint32 exact = findResultByJ(hueRadians, chroma, y)) return exact;
  // Bisection works at the same luminance y, so the tone is kept and the chroma drops to the
  // gamut's limit.
  return argbFromLinrgb(bisectToLimit(y, hueRadians));
}

// The alpha byte is never read. linearized gives 0..100, hence the division by 100.
double relativeLuminance(quint32 argb) {
  return (0.2126 * linearized(int((argb >> 16) & 0xFF)) + 0.7152 * linearized(int((argb >> 8) & 0xFF)) +
          0.0722 * linearized(int(argb & 0xFF))) /
         100.0;
}

// Symmetric in its arguments. Black and white give (1 + 0.05)/(0 + 0.05) = 21, and equal colours
// give 1.
double contrastRatio(quint32 a, quint32 b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace zelk::app
