#include "zelk/codec/bitrate.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zelk::codec {
namespace {

TEST(BitrateController, StartsClamped) {
  EXPECT_EQ(clamp_bitrate(100'000), (BitrateController{500'000, 0}));
  EXPECT_EQ(clamp_bitrate(20'000'000), (BitrateController{12'000'000, 0}));
  EXPECT_EQ(clamp_bitrate(4'000'000), (BitrateController{4'000'000, 0}));
}

TEST(BitrateController, AdaptsToDelayAndLoss) {
  struct Case {
    const char* what;
    BitrateController before;
    std::uint32_t delay;
    float loss;
    BitrateController after;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {"first delay becomes the baseline", {4'000'000, 0}, 20, 0.0f, {4'256'000, 20}},
      {"1.5x baseline is not high", {4'256'000, 20}, 30, 0.0f, {4'512'000, 20}},
      {"above 1.5x baseline lowers by 15%", {4'512'000, 20}, 31, 0.0f, {3'835'200, 20}},
      {"a lower delay resets the baseline", {4'000'000, 20}, 10, 0.0f, {4'256'000, 10}},
      {"5% loss lowers by 15%", {4'000'000, 20}, 20, 0.05f, {3'400'000, 20}},
      {"20% loss lowers by 30%", {4'000'000, 20}, 20, 0.2f, {2'800'000, 20}},
      {"exactly 2% loss still raises", {4'000'000, 20}, 20, 0.02f, {4'256'000, 20}},
      {"exactly 10% loss is the mild cut", {4'000'000, 20}, 20, 0.1f, {3'400'000, 20}},
      {"cuts stop at the floor", {600'000, 20}, 20, 0.5f, {500'000, 20}},
      {"raises stop at the ceiling", {11'900'000, 20}, 20, 0.0f, {12'000'000, 20}},
      {"and stay there", {12'000'000, 20}, 20, 0.0f, {12'000'000, 20}},
      {"negative loss is none", {4'000'000, 20}, 20, -1.0f, {4'256'000, 20}},
      {"loss above 1 is total", {4'000'000, 20}, 20, 7.0f, {2'800'000, 20}},
      {"NaN loss is none", {4'000'000, 20}, 20, nan, {4'256'000, 20}},
      {"delay 0 keeps no baseline, loss decides", {4'000'000, 0}, 0, 0.05f, {3'400'000, 0}},
      {"delay 0 without loss raises", {4'000'000, 0}, 0, 0.0f, {4'256'000, 0}},
      // baseline + baseline / 2 does not fit 32 bits here; it must not wrap
      // into "every delay is high".
      {"huge baseline does not wrap", {4'000'000, 4'000'000'000}, 4'000'000'000, 0.0f, {4'256'000, 4'000'000'000}},
  };
  for (const auto& c : cases) {
    BitrateController ctl = c.before;
    EXPECT_EQ(adapt_bitrate(ctl, c.delay, c.loss), c.after.bitrate) << c.what;
    EXPECT_EQ(ctl, c.after) << c.what;
  }
}

}  // namespace
}  // namespace zelk::codec
