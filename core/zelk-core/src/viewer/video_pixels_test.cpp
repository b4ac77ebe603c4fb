// Decoded pictures to event pixels: the colour arithmetic, the chroma layout,
// and the geometry checks that keep a hostile picture from reading past its
// buffer.

#include "viewer/video_pixels.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::core {
namespace {

using capture::CapturedFrame;
using capture::PixelFormat;

CapturedFrame nv12(std::uint32_t w, std::uint32_t h, std::uint32_t stride, std::vector<std::uint8_t> data) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.stride = stride;
  f.format = PixelFormat::Nv12;
  f.data = std::move(data);
  return f;
}

TEST(Nv12ToPixels, ConvertsWithLimitedRangeFactorsAndClamps) {
  struct Case {
    std::uint8_t y, u, v;
    std::array<std::uint8_t, 3> rgb;
  };
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0}},        // black
      {235, 128, 128, {254, 254, 254}}, // 219 x 1.164 = 254.916, truncated
      {128, 128, 128, {130, 130, 130}},
      {81, 90, 240, {254, 0, 0}},       // red: green and blue clamp at 0
      {0, 0, 0, {0, 135, 0}},           // everything below black: only green is lifted
      {255, 255, 255, {255, 125, 255}}, // above white: red and blue clamp at 255
  };
  for (const Case& c : cases) {
    // Width 1 with a pitch of 2, so the chroma pair fits its row.
    auto out = nv12_to_pixels(nv12(1, 1, 2, {c.y, 0, c.u, c.v}));
    ASSERT_TRUE(out) << int(c.y);
    EXPECT_EQ(out->rgba, (std::vector<std::uint8_t>{c.rgb[0], c.rgb[1], c.rgb[2], 255}))
        << "y=" << int(c.y) << " u=" << int(c.u) << " v=" << int(c.v);
  }
}

TEST(Nv12ToPixels, EachTwoByTwoBlockSharesOneChromaPair) {
  // 4 x 2 picture, pitch 6 (two bytes of padding a row): two chroma pairs,
  // one neutral, one strongly red, for the left and right halves.
  std::vector<std::uint8_t> data = {
      128, 128, 128, 128, 9, 9,  // Y row 0 (+ padding)
      128, 128, 128, 128, 9, 9,  // Y row 1
      128, 128, 128, 255, 9, 9,  // U,V left; U,V right (V = 255)
  };
  auto out = nv12_to_pixels(nv12(4, 2, 6, data));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->rgba.size(), 4u * 2 * 4);
  auto red = [&](int row, int col) { return out->rgba[(row * 4 + col) * 4]; };
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(red(row, 0), 130);
    EXPECT_EQ(red(row, 1), 130);
    EXPECT_EQ(red(row, 2), 255);
    EXPECT_EQ(red(row, 3), 255);
  }
}

TEST(Nv12ToPixels, SwapsRedAndBlueOfBgraRowsAndDropsRowPadding) {
  CapturedFrame f;
  f.width = 2;
  f.height = 2;
  f.stride = 12;  // 8 bytes of pixels and 4 of padding a row
  f.format = PixelFormat::Bgra8;
  f.data = {10, 20, 30, 40, 1, 2, 3, 4, 0xee, 0xee, 0xee, 0xee,  //
            50, 60, 70, 80, 5, 6, 7, 8};                          // the last row needs no padding
  auto out = nv12_to_pixels(f);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 2u);
  EXPECT_EQ(out->height, 2u);
  EXPECT_EQ(out->rgba, (std::vector<std::uint8_t>{30, 20, 10, 40, 3, 2, 1, 4, 70, 60, 50, 80, 7, 6, 5, 8}));

  // A passthrough picture seen in its payload: packed rows, same exchange;
  // rows its bytes do not cover, or no pixels, give nothing.
  const std::vector<std::uint8_t> packed{10, 20, 30, 40, 1, 2, 3, 4, 50, 60, 70, 80, 5, 6, 7, 8};
  auto raw = bgra_to_pixels(codec::RawPicture{packed, 2, 2});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rgba, (std::vector<std::uint8_t>{30, 20, 10, 40, 3, 2, 1, 4, 70, 60, 50, 80, 7, 6, 5, 8}));
  EXPECT_FALSE(bgra_to_pixels(codec::RawPicture{std::span(packed).first(12), 2, 2}));
  EXPECT_FALSE(bgra_to_pixels(codec::RawPicture{{}, 0, 0}));
}

TEST(Nv12ToPixels, RefusesPicturesTheirBytesDoNotCover) {
  auto bgra = [](std::uint32_t w, std::uint32_t h, std::uint32_t stride, std::size_t len) {
    CapturedFrame f;
    f.width = w;
    f.height = h;
    f.stride = stride;
    f.data.assign(len, 0);
    return f;
  };
  struct Case {
    const char* what;
    CapturedFrame picture;
    bool converts;
  };
  const Case cases[] = {
      {"zero width", bgra(0, 4, 0, 64), false},
      {"zero height", bgra(4, 0, 16, 64), false},
      {"bgra exactly covering rows", bgra(3, 2, 16, 16 + 12), true},
      {"bgra one byte short", bgra(3, 2, 16, 16 + 11), false},
      {"bgra stride below the row is widened", bgra(2, 2, 1, 16), true},
      {"bgra huge height", bgra(1, 0x40000000, 4, 64), false},
      {"nv12 exact", nv12(2, 2, 2, std::vector<std::uint8_t>(6)), true},
      {"nv12 short chroma", nv12(2, 2, 2, std::vector<std::uint8_t>(5)), false},
      {"nv12 odd width, tight pitch, V of the last pixel missing", nv12(3, 2, 3, std::vector<std::uint8_t>(9)), false},
      {"nv12 odd width, one spare byte", nv12(3, 2, 3, std::vector<std::uint8_t>(10)), true},
      {"nv12 odd height rounds chroma rows up", nv12(2, 3, 2, std::vector<std::uint8_t>(9)), false},
      {"nv12 odd height complete", nv12(2, 3, 2, std::vector<std::uint8_t>(10)), true},
      // Sizes whose products wrap in 64 bits to what the buffer holds.
      {"bgra 2^31 x 2^31, empty", bgra(0x80000000, 0x80000000, 0, 0), false},
      {"nv12 rows x pitch wrapping to 4", nv12(4294836225, 2863398913, 4294836226, std::vector<std::uint8_t>(4)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nv12_to_pixels(c.picture).has_value(), c.converts) << c.what;
  }
}

TEST(Nv12ToPixels, FullHdFrameHasNoRowPadding) {
  CapturedFrame f;
  f.width = 1920;
  f.height = 1080;
  f.stride = 1920 * 4;
  f.data.assign(std::size_t{1920} * 1080 * 4, 7);
  auto out = nv12_to_pixels(f);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rgba.size(), 8'294'400u);
}

}  // namespace
}  // namespace zelk::core
