/*
 * Checks the colour conversions against pixel-by-pixel versions of the same integer formulas, and
 * holds each vector kernel set to the portable one. The first tests go through bgra_to_i420 and
 * i420_to_bgra: known colours, odd and padded sizes, partial row updates and refused input. The
 * parameterised VectorKernels suite runs once per vector set and skips sets the machine lacks. It
 * compares single kernels over exhaustive or random inputs, then whole pictures through
 * convert_to_i420 and convert_to_bgra.
 */
#include "zelk/codec/color.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "color_kernels.hpp"

namespace zelk::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Channels are held as int so the reference formulas run in signed arithmetic; the order matches a
// pixel's B, G, R bytes.
struct Rgb {
  int b, g, r;
};

// The conversions written out pixel by pixel, as plainly as possible: the
// oracle for the vectorised code, its row tails and its odd-size edges.
int ref_y(Rgb p) { return ((66 * p.r + 129 * p.g + 25 * p.b + 128) >> 8) + 16; }
// The U and V coefficients each sum to zero, so any grey (R = G = B) gives (128 >> 8) + 128 = 128.
int ref_u(Rgb p) { return ((-38 * p.r - 74 * p.g + 112 * p.b + 128) >> 8) + 128; }
int ref_v(Rgb p) { return ((112 * p.r - 94 * p.g - 18 * p.b + 128) >> 8) + 128; }

// Builds the expected planes one 2x2 block at a time. new_yuv_buffer gives even sizes (3 x 3
// becomes 4 x 4, as a later test asserts), so each block's four Y samples and its chroma sample
// have a place even for odd pictures.
YuvBuffer reference_i420(const Bytes& bgra, std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
  YuvBuffer out = new_yuv_buffer(w, h);
  auto px = [&](std::uint32_t r, std::uint32_t c) {
    // Rows are reached through the stride, so padding at the end of a row is never read as a
    // pixel.
    const std::uint8_t* p = &bgra[std::size_t{r} * stride + std::size_t{c} * 4];
    return Rgb{p[0], p[1], p[2]};
  };
  for (std::uint32_t i = 0; i < (h + 1) / 2; ++i) {
    // For an odd height the last row serves as both rows of its blocks: h = 5 and i = 2 give r0 =
    // 4 and r1 = min(5, 4) = 4. The column clamp below does the same for an odd width.
    const std::uint32_t r0 = std::min(2 * i, h - 1), r1 = std::min(2 * i + 1, h - 1);
    for (std::uint32_t j = 0; j < (w + 1) / 2; ++j) {
      const std::uint32_t c0 = std::min(2 * j, w - 1), c1 = std::min(2 * j + 1, w - 1);
      const Rgb q[4] = {px(r0, c0), px(r0, c1), px(r1, c0), px(r1, c1)};
      auto at = [&](std::uint32_t row, std::uint32_t col) -> std::uint8_t& { return out.y[row * out.width + col]; };
      at(2 * i, 2 * j) = static_cast<std::uint8_t>(ref_y(q[0]));
      at(2 * i, 2 * j + 1) = static_cast<std::uint8_t>(ref_y(q[1]));
      at(2 * i + 1, 2 * j) = static_cast<std::uint8_t>(ref_y(q[2]));
      at(2 * i + 1, 2 * j + 1) = static_cast<std::uint8_t>(ref_y(q[3]));
      const Rgb mean{(q[0].b + q[1].b + q[2].b + q[3].b + 2) >> 2, (q[0].g + q[1].g + q[2].g + q[3].g + 2) >> 2,
                     (q[0].r + q[1].r + q[2].r + q[3].r + 2) >> 2};
      // Chroma row i starts at i * (out.width / 2), half the even buffer width.
      out.u[i * (out.width / 2) + j] = static_cast<std::uint8_t>(ref_u(mean));
      out.v[i * (out.width / 2) + j] = static_cast<std::uint8_t>(ref_v(mean));
    }
  }
  return out;
}

// Expected B, G, R, A of one pixel, each clamped to 0..255, with alpha 255. Y 235 with U = V = 128
// gives 298 * 219 + 128 = 65390, and 65390 >> 8 = 255.
std::array<std::uint8_t, 4> ref_bgra(int y, int u, int v) {
  auto c = [](int x) { return static_cast<std::uint8_t>(std::clamp(x, 0, 255)); };
  return {c((298 * (y - 16) + 516 * (u - 128) + 128) >> 8),
          c((298 * (y - 16) - 100 * (u - 128) - 208 * (v - 128) + 128) >> 8),
          c((298 * (y - 16) + 409 * (v - 128) + 128) >> 8), 255};
}

// Fixed for a given seed; each byte is the low 8 bits of one mt19937 output.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A tightly packed w x h picture of one colour, with opaque alpha.
Bytes solid(std::uint32_t w, std::uint32_t h, Rgb c) {
  Bytes b(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < b.size(); i += 4) {
    b[i] = static_cast<std::uint8_t>(c.b), b[i + 1] = static_cast<std::uint8_t>(c.g);
    b[i + 2] = static_cast<std::uint8_t>(c.r), b[i + 3] = 255;
  }
  return b;
}

TEST(BgraToI420, KnownColours) {
  struct Case {
    Rgb colour;
    int y, u, v;
  };
  // Pure red (B 0, G 0, R 255): Y = ((66 * 255 + 128) >> 8) + 16 = 82, U = ((-38 * 255 + 128) >>
  // 8) + 128 = 90 after the arithmetic shift floors -37.35, and V = ((112 * 255 + 128) >> 8) + 128
  // = 240.
  for (const auto& [colour, y, u, v] : {Case{{255, 255, 255}, 235, 128, 128}, Case{{0, 0, 0}, 16, 128, 128},
                                        Case{{0, 0, 255}, 82, 90, 240}}) {
    YuvBuffer buf = new_yuv_buffer(2, 2);
    // Stride 8 is two pixels of four bytes, with no padding.
    ASSERT_TRUE(bgra_to_i420(buf, solid(2, 2, colour), 2, 2, 8));
    EXPECT_EQ(buf.y, Bytes(4, static_cast<std::uint8_t>(y)));
    EXPECT_EQ(buf.u[0], u);
    EXPECT_EQ(buf.v[0], v);
  }
}

// Odd sizes repeat the last column and row; rows longer than the pixels
// (padding in the stride) are skipped; sizes cover the vector bodies and every
// length of scalar tail.
TEST(BgraToI420, MatchesPixelByPixelConversion) {
  struct Case {
    std::uint32_t w, h, pad;
  };
  // 1921 x 1081 gives odd sides with long vector bodies; widths such as 33, 47 and 64 leave
  // different remainders after whole vector steps; pad adds unused bytes to each row.
  for (const auto [w, h, pad] : {Case{1, 1, 0}, Case{3, 5, 0}, Case{3, 3, 4}, Case{2, 7, 12}, Case{33, 9, 0},
                                 Case{47, 4, 16}, Case{64, 2, 0}, Case{1921, 1081, 0}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h << " pad " << pad);
    const std::uint32_t stride = w * 4 + pad;
    // The seed depends only on the size, so each case always sees the same content.
    const Bytes bgra = random_bytes(std::size_t{stride} * h, w * 31 + h);
    YuvBuffer got = new_yuv_buffer(w, h);
    ASSERT_TRUE(bgra_to_i420(got, bgra, w, h, stride));
    const YuvBuffer want = reference_i420(bgra, w, h, stride);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.u, want.u);
    EXPECT_EQ(got.v, want.v);
  }
}

TEST(BgraToI420, OddSizeEdgesCopyTheLastColumnAndRow) {
  const Bytes bgra = random_bytes(3 * 3 * 4, 7);
  YuvBuffer buf = new_yuv_buffer(3, 3);
  // The 3 x 3 picture gets a 4 x 4 buffer, so the fourth column and row must copy the third.
  ASSERT_EQ(buf.width, 4u);
  ASSERT_EQ(buf.height, 4u);
  ASSERT_TRUE(bgra_to_i420(buf, bgra, 3, 3, 12));
  for (int r = 0; r < 4; ++r) EXPECT_EQ(buf.y[r * 4 + 3], buf.y[r * 4 + 2]) << "row " << r;
  for (int c = 0; c < 4; ++c) EXPECT_EQ(buf.y[3 * 4 + c], buf.y[2 * 4 + c]) << "column " << c;
  // The corner block is one pixel averaged with itself.
  const Rgb corner{bgra[32], bgra[33], bgra[34]};
  // Pixel (2, 2) starts at byte 2 * 12 + 2 * 4 = 32. Its block holds only copies of it, so the
  // mean is its own colour, and it lands in sample 3, the last of the 2 x 2 chroma plane.
  EXPECT_EQ(buf.u[3], ref_u(corner));
  EXPECT_EQ(buf.v[3], ref_v(corner));
}

// The second call, with white, must overwrite every sample the first call left, the repeated edge
// samples of the odd 5 x 3 picture included.
TEST(BgraToI420, EveryCallRewritesEverySample) {
  YuvBuffer buf = new_yuv_buffer(5, 3);
  ASSERT_TRUE(bgra_to_i420(buf, random_bytes(5 * 3 * 4, 1), 5, 3, 20));
  const Bytes white = solid(5, 3, {255, 255, 255});
  ASSERT_TRUE(bgra_to_i420(buf, white, 5, 3, 20));
  EXPECT_EQ(buf.y, Bytes(buf.y.size(), 235));
  EXPECT_EQ(buf.u, Bytes(buf.u.size(), 128));
  EXPECT_EQ(buf.v, Bytes(buf.v.size(), 128));
}

TEST(BgraToI420, ChangedRowsRewriteTheirRowPairsAndNothingElse) {
  // An old and a new picture of 6 x 7: the buffer holds the old one, then
  // takes the rows of the new one named; every other sample stays old.
  constexpr std::uint32_t w = 6, h = 7, stride = w * 4;
  const Bytes old_px = random_bytes(w * h * 4, 3), new_px = random_bytes(w * h * 4, 4);
  const YuvBuffer old_ref = reference_i420(old_px, w, h, stride), new_ref = reference_i420(new_px, w, h, stride);
  struct Case {
    const char* what;
    capture::RowSpan rows;
    std::uint32_t first_pair, end_pair;  // the chroma rows that take the new picture
  };
  // A span of rows is widened to whole row pairs: rows [3, 4) lie in pair 1 (rows 2 and 3), so
  // both of its luma rows and chroma row 1 take the new picture.
  const Case cases[] = {
      {"one odd row takes its pair", {3, 4}, 1, 2},
      {"rows across two pairs", {1, 3}, 0, 2},
      {"the last (odd) row, repeated below it", {6, 7}, 3, 4},
      {"a span past the picture is clipped", {5, 1'000}, 2, 4},
      {"no rows", capture::kNoRows, 0, 0},
      {"all rows", capture::kAllRows, 0, 4},
  };
  for (const auto& c : cases) {
    YuvBuffer buf = new_yuv_buffer(w, h);
    ASSERT_TRUE(bgra_to_i420(buf, old_px, w, h, stride));
    // The second call converts only the named rows, on top of what the first call left.
    ASSERT_TRUE(bgra_to_i420(buf, new_px, w, h, stride, c.rows)) << c.what;
    // buf.height / 2 is 4 for the 7-row picture, so the buffer's eighth row is checked as part of
    // pair 3.
    for (std::uint32_t i = 0; i < buf.height / 2; ++i) {
      const YuvBuffer& want = i >= c.first_pair && i < c.end_pair ? new_ref : old_ref;
      const auto cw = buf.width / 2;
      for (std::uint32_t r = 2 * i; r < 2 * i + 2; ++r) {
        EXPECT_TRUE(std::equal(buf.y.begin() + r * buf.width, buf.y.begin() + (r + 1) * buf.width,
                               want.y.begin() + r * buf.width))
            << c.what << ", luma row " << r;
      }
      EXPECT_TRUE(std::equal(buf.u.begin() + i * cw, buf.u.begin() + (i + 1) * cw, want.u.begin() + i * cw))
          << c.what << ", chroma row " << i;
      EXPECT_TRUE(std::equal(buf.v.begin() + i * cw, buf.v.begin() + (i + 1) * cw, want.v.begin() + i * cw))
          << c.what << ", chroma row " << i;
    }
  }
}

TEST(BgraToI420, RefusesInputThatDoesNotFit) {
  struct Case {
    const char* what;
    std::uint32_t buf_w, buf_h, w, h, stride;
    std::size_t len;
    bool accepted;
  };
  // The last row may lack its padding: with stride 32 and rows of 16 bytes, 16 + 32 * 3 = 112
  // bytes hold four rows and 111 do not. The buffer must be the picture rounded up to even, so a
  // 1920 buffer takes 1919 but not 1918.
  const Case cases[] = {
      {"zero width", 2, 2, 0, 2, 8, 16, false},
      {"zero height", 2, 2, 2, 0, 8, 16, false},
      {"stride below w*4", 4, 4, 4, 4, 15, 64, false},
      {"padded stride, last row unpadded", 4, 4, 4, 4, 32, 16 + 32 * 3, true},
      {"one byte short", 4, 4, 4, 4, 32, 16 + 32 * 3 - 1, false},
      {"1919 rounds to a 1920 buffer", 1920, 1080, 1919, 1080, 1919 * 4, 1919u * 4 * 1080, true},
      {"1918 does not", 1920, 1080, 1918, 1080, 1918 * 4, 1918u * 4 * 1080, false},
      {"height mismatch", 1920, 1080, 1920, 1078, 1920 * 4, 1920u * 4 * 1078, false},
  };
  for (const auto& c : cases) {
    YuvBuffer buf = new_yuv_buffer(c.buf_w, c.buf_h);
    // A copy from before the call, so a refused call can be shown to leave the luma plane
    // unchanged.
    const YuvBuffer before = buf;
    const Bytes bgra(c.len, 40);
    EXPECT_EQ(bgra_to_i420(buf, bgra, c.w, c.h, c.stride), c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(buf.y, before.y) << c.what << ": refused input must leave the buffer alone";
    }
  }
}

TEST(I420ToBgra, KnownColours) {
  struct Case {
    int y, u, v;
    std::array<std::uint8_t, 4> bgra;
  };
  // Y 0 lies below the black level 16 and still clamps to 0. Y 82, U 90, V 240 is the red from the
  // encoding test; it decodes to G 1, since (298 * 66 + 3800 - 23296 + 128) >> 8 = 1.
  for (const auto& c : {Case{235, 128, 128, {255, 255, 255, 255}}, Case{16, 128, 128, {0, 0, 0, 255}},
                        Case{0, 128, 128, {0, 0, 0, 255}}, Case{82, 90, 240, {0, 1, 255, 255}}}) {
    const Bytes y(4, static_cast<std::uint8_t>(c.y)), u(1, static_cast<std::uint8_t>(c.u)),
        v(1, static_cast<std::uint8_t>(c.v));
    // The view gives the planes, then the Y, U and V strides, then width and height: a 2 x 2
    // picture with one chroma sample.
    const auto pic = i420_to_bgra({y, u, v, 2, 1, 1, 2, 2}, 2, 2);
    ASSERT_TRUE(pic);
    for (int p = 0; p < 4; ++p) {
      EXPECT_TRUE(std::equal(c.bgra.begin(), c.bgra.end(), pic->bytes.begin() + 4 * p)) << "Y " << c.y;
    }
  }
}

// Strided planes, odd and cropped sizes, and widths that leave every tail
// length after the vector body.
TEST(I420ToBgra, MatchesPixelByPixelConversion) {
  struct Case {
    std::uint32_t w, h, pad, want_w, want_h;
  };
  // 34 x 6 cut to 33 x 5 ends on an odd column and row in the middle of a block.
  for (const auto [w, h, pad, want_w, want_h] :
       {Case{1, 1, 0, 1, 1}, Case{3, 5, 3, 3, 5}, Case{17, 3, 0, 17, 3}, Case{34, 6, 8, 33, 5},
        Case{64, 2, 0, 100, 100}, Case{1922, 1082, 64, 1921, 1081}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h << " -> " << want_w << "x" << want_h);
    const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    const Bytes y = random_bytes(std::size_t{w + pad} * h, w), u = random_bytes(std::size_t{cw + pad} * ch, h),
                v = random_bytes(std::size_t{cw + pad} * ch, w + h);
    const auto pic = i420_to_bgra({y, u, v, w + pad, cw + pad, cw + pad, w, h}, want_w, want_h);
    ASSERT_TRUE(pic);
    // A wanted size larger than the picture is cut to the picture: 64 x 2 asked as 100 x 100
    // yields 64 x 2.
    const std::uint32_t ow = std::min(w, want_w), oh = std::min(h, want_h);
    ASSERT_EQ(pic->width, ow);
    ASSERT_EQ(pic->height, oh);
    ASSERT_EQ(pic->bytes.size(), std::size_t{ow} * oh * 4);
    std::size_t wrong = 0;
    for (std::uint32_t r = 0; r < oh; ++r) {
      for (std::uint32_t c = 0; c < ow; ++c) {
        // Pixel (r, c) takes its chroma from row r / 2 and column c / 2 of planes whose stride is
        // cw + pad.
        const auto want = ref_bgra(y[r * (w + pad) + c], u[(r / 2) * (cw + pad) + c / 2], v[(r / 2) * (cw + pad) + c / 2]);
        wrong += !std::equal(want.begin(), want.end(), pic->bytes.begin() + (std::size_t{r} * ow + c) * 4);
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(I420ToBgra, RefusesPlanesTooSmallForThePicture) {
  // A 6x5 picture: chroma 3x3.
  const std::uint32_t w = 6, h = 5;
  struct Case {
    const char* what;
    std::size_t y_len, u_len, v_len;
    std::uint32_t y_stride, c_stride, want_w, want_h;
  };
  // Y needs stride * (h - 1) + width = 6 * 4 + 6 bytes and each chroma plane 3 * 2 + 3; the last
  // row may be unpadded.
  const std::size_t y_ok = 6 * 4 + 6, c_ok = 3 * 2 + 3;
  // The size checks use the full picture even when a crop is wanted, and a wanted width of zero is
  // refused.
  const Case cases[] = {
      {"Y plane one byte short", y_ok - 1, c_ok, c_ok, 6, 3, 6, 5},
      {"U plane one byte short", y_ok, c_ok - 1, c_ok, 6, 3, 6, 5},
      {"V plane one byte short", y_ok, c_ok, c_ok - 1, 6, 3, 6, 5},
      {"Y stride below width", y_ok, c_ok, c_ok, 5, 3, 6, 5},
      {"chroma stride below half width", y_ok, c_ok, c_ok, 6, 2, 6, 5},
      {"checks use the full size even when cropping", y_ok - 1, c_ok, c_ok, 6, 3, 2, 2},
      {"nothing wanted", y_ok, c_ok, c_ok, 6, 3, 0, 5},
  };
  for (const auto& c : cases) {
    const Bytes y(c.y_len, 100), u(c.u_len, 128), v(c.v_len, 128);
    EXPECT_FALSE(i420_to_bgra({y, u, v, c.y_stride, c.c_stride, c.c_stride, w, h}, c.want_w, c.want_h)) << c.what;
  }
  const Bytes y(y_ok, 100), u(c_ok, 128), v(c_ok, 128);
  EXPECT_TRUE(i420_to_bgra({y, u, v, 6, 3, 3, w, h}, 6, 5)) << "exact sizes are enough";
}

// Each set of vector kernels must give the portable kernels' bytes for every
// input; the value spaces are small enough to cover completely where it
// matters.
struct KernelSet {
  const char* name;
  // Returns null when the build or the CPU lacks the set.
  const kernels::RowKernels* (*get)();
};
// Lets gtest print the parameter by its name.
void PrintTo(const KernelSet& set, std::ostream* os) { *os << set.name; }
const KernelSet kVectorKernels[] = {{"Avx2", kernels::avx2}, {"Avx512", kernels::avx512}};

class VectorKernels : public testing::TestWithParam<KernelSet> {
 protected:
  void SetUp() override {
    // A missing set skips the test rather than failing it.
    if (GetParam().get() == nullptr) GTEST_SKIP() << "no " << GetParam().name << " on this machine";
  }
  // Member initialisers run before SetUp, so a missing set falls back to the portable one instead
  // of being dereferenced; the skipped test never uses it.
  const kernels::RowKernels& fast = GetParam().get() ? *GetParam().get() : kernels::portable();
  const kernels::RowKernels& slow = kernels::portable();
};
INSTANTIATE_TEST_SUITE_P(Kernels, VectorKernels, testing::ValuesIn(kVectorKernels),
                         [](const auto& info) { return std::string(info.param.name); });

// Y depends only on R, G and B, so 65,536 rows cover every colour. 259 pixels are the 256 blues
// plus 3 more, a remainder after whole steps of 16, 32 or 64.
TEST_P(VectorKernels, LumaOfEveryColour) {
  // One row per (red, green): all 256 blues, plus 3 pixels of tail.
  const std::size_t n = 259;
  Bytes row(n * 4), got(n), want(n);
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (std::size_t b = 0; b < n; ++b) {
        row[4 * b] = static_cast<std::uint8_t>(b), row[4 * b + 1] = static_cast<std::uint8_t>(g);
        // Alpha changes along the row, so a kernel that let alpha into Y would give different
        // bytes.
        row[4 * b + 2] = static_cast<std::uint8_t>(r), row[4 * b + 3] = static_cast<std::uint8_t>(255 - b);
      }
      fast.luma(row.data(), got.data(), n);
      slow.luma(row.data(), want.data(), n);
      ASSERT_EQ(got, want) << "R " << r << " G " << g;
    }
  }
}

// The 258 luma bytes run 0..255 and then 0, 1 in the last pair. 129 pairs leave one pair after
// whole steps of 32 or 64.
TEST_P(VectorKernels, PixelsOfEveryYuvTriple) {
  // One row per (U, V): all 256 luma values in pairs, plus a tail pair.
  const std::size_t pairs = 129;
  Bytes y(2 * pairs), u(pairs), v(pairs), got(8 * pairs), want(8 * pairs);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i);
  for (int cu = 0; cu < 256; ++cu) {
    for (int cv = 0; cv < 256; ++cv) {
      std::fill(u.begin(), u.end(), static_cast<std::uint8_t>(cu));
      std::fill(v.begin(), v.end(), static_cast<std::uint8_t>(cv));
      fast.bgra(y.data(), u.data(), v.data(), got.data(), pairs);
      slow.bgra(y.data(), u.data(), v.data(), want.data(), pairs);
      ASSERT_EQ(got, want) << "U " << cu << " V " << cv;
    }
  }
}

TEST_P(VectorKernels, ChromaOfRandomAndExtremeBlocks) {
  const std::size_t pairs = 1000 + 5;
  for (unsigned seed = 0; seed < 64; ++seed) {
    Bytes s0 = random_bytes(pairs * 8, seed), s1 = random_bytes(pairs * 8, seed + 1000);
    // Beyond random blocks, three kinds of rows push the sums to their limits: s0 made of 0 and
    // 255 only, s1 made of 252..255 only, or s1 made of 0..3 only.
    if (seed % 4 == 1) std::ranges::transform(s0, s0.begin(), [](std::uint8_t x) { return x < 128 ? 0 : 255; });
    if (seed % 4 == 2) std::ranges::transform(s1, s1.begin(), [](std::uint8_t x) { return x | 0xfc; });
    if (seed % 4 == 3) std::ranges::transform(s1, s1.begin(), [](std::uint8_t x) { return x & 0x03; });
    Bytes gu(pairs), gv(pairs), wu(pairs), wv(pairs);
    fast.chroma(s0.data(), s1.data(), gu.data(), gv.data(), pairs);
    slow.chroma(s0.data(), s1.data(), wu.data(), wv.data(), pairs);
    ASSERT_EQ(gu, wu) << "seed " << seed;
    ASSERT_EQ(gv, wv) << "seed " << seed;
  }
  // Every uniform colour on a coarse grid, with the channel extremes.
  Bytes s0(8 * 8), gu(8), gv(8), wu(8), wv(8);
  // Both rows are the same row. Pixels k and k + 1 share blue b0 + 5 * (k / 2), clipped at 255, so
  // each of the eight blocks has one uniform colour, and b0 steps by 40 to cover blue in steps of
  // 5.
  for (int r = 0; r < 256; r += 5) {
    for (int g = 0; g < 256; g += 5) {
      for (int b0 = 0; b0 < 256; b0 += 8 * 5) {
        for (int k = 0; k < 16; ++k) {
          s0[4 * k] = static_cast<std::uint8_t>(std::min(255, b0 + 5 * (k / 2)));
          s0[4 * k + 1] = static_cast<std::uint8_t>(g), s0[4 * k + 2] = static_cast<std::uint8_t>(r), s0[4 * k + 3] = 0;
        }
        fast.chroma(s0.data(), s0.data(), gu.data(), gv.data(), 8);
        slow.chroma(s0.data(), s0.data(), wu.data(), wv.data(), 8);
        ASSERT_EQ(gu, wu);
        ASSERT_EQ(gv, wv);
      }
    }
  }
}

// Whole pictures through each set of vector kernels against the portable
// ones: random content, odd widths and heights (their repeated or own edge
// samples), padded rows, and widths that leave every length of row tail.
TEST_P(VectorKernels, WholePicturesOfOddSizesMatchThePortableKernels) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    // Round 0 is 1921 x 1081. Other rounds draw odd sizes, and every seventh width and every fifth
    // height is made even by adding one.
    const std::uint32_t w = round == 0 ? 1921 : 2 * (rng() % 200) + 1 + (round % 7 == 0);
    const std::uint32_t h = round == 0 ? 1081 : 2 * (rng() % 12) + 1 + (round % 5 == 0);
    const std::uint32_t pad = rng() % 40;
    SCOPED_TRACE(testing::Message() << w << "x" << h << " pad " << pad);

    const std::uint32_t stride = w * 4 + pad;
    // One generator feeds sizes, padding and content, so every round follows from the fixed seed
    // 11.
    const Bytes bgra = random_bytes(std::size_t{stride} * h, rng());
    YuvBuffer got = new_yuv_buffer(w, h), want = new_yuv_buffer(w, h);
    // first_pair and end_pair keep their defaults, so every row pair is converted.
    kernels::convert_to_i420(fast, got, bgra.data(), w, h, stride);
    kernels::convert_to_i420(slow, want, bgra.data(), w, h, stride);
    ASSERT_EQ(got.y, want.y);
    ASSERT_EQ(got.u, want.u);
    ASSERT_EQ(got.v, want.v);

    const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    const Bytes y = random_bytes(std::size_t{w + pad} * h, rng()), u = random_bytes(std::size_t{cw + pad} * ch, rng()),
                v = random_bytes(std::size_t{cw + pad} * ch, rng());
    // Decoding reads planes through their own strides but writes w x h tightly packed pixels.
    const I420View view{y, u, v, w + pad, cw + pad, cw + pad, w, h};
    Bytes got_px(std::size_t{w} * h * 4), want_px(got_px.size());
    kernels::convert_to_bgra(fast, view, w, h, got_px.data());
    kernels::convert_to_bgra(slow, view, w, h, want_px.data());
    ASSERT_EQ(got_px, want_px);
  }
}

}  // namespace
}  // namespace zelk::codec
