// The pool the viewer's pictures are made in: which buffer a request gets back,
// and how many the pool keeps.

#include "zelk/core/pixel_buffer_pool.hpp"

#include <gtest/gtest.h>

#include "viewer/video_pixels.hpp"

namespace zelk::core {
namespace {

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t value) { return std::vector<std::uint8_t>(size, value); }

TEST(PixelBufferPool, HandsBackTheStorageThatFitsBestAndKeepsOnlyAFew) {
  PixelBufferPool pool(2);
  auto big = filled(4096, 1);
  auto small = filled(1024, 2);
  const auto* big_data = big.data();
  const auto* small_data = small.data();
  pool.give_back(std::move(big));
  pool.give_back(std::move(small));
  pool.give_back(filled(64, 3));  // over the limit: freed

  // The same size first, its bytes untouched.
  auto same = pool.take(1024);
  EXPECT_EQ(same.data(), small_data);
  EXPECT_EQ(same, filled(1024, 2));
  // Else any buffer large enough, cut to the size asked for.
  auto fits = pool.take(2048);
  EXPECT_EQ(fits.data(), big_data);
  EXPECT_EQ(fits.size(), 2048u);
  // An empty pool makes a new zeroed buffer.
  EXPECT_EQ(pool.take(64), filled(64, 0));
  // So does one whose buffers are all too small.
  pool.give_back(filled(16, 4));
  EXPECT_EQ(pool.take(32), filled(32, 0));
}

TEST(PixelBufferPool, DecodedPicturesAreWrittenIntoGivenBackBuffers) {
  capture::CapturedFrame picture;
  picture.width = 6;
  picture.height = 2;
  picture.stride = 24;
  picture.format = capture::PixelFormat::Bgra8;
  picture.data = filled(48, 9);
  auto given = filled(48, 0);
  const auto* storage = given.data();
  PixelBufferPool::shared().give_back(std::move(given));
  auto pixels = nv12_to_pixels(picture);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->rgba.data(), storage);
  EXPECT_EQ(pixels->rgba, filled(48, 9));
}

}  // namespace
}  // namespace zelk::core
