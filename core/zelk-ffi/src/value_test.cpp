#include "value.hpp"

#include <gtest/gtest.h>

#include "post.hpp"
#include "ffi_testing.hpp"
#include "zelk/base/testing/log_capture.hpp"
#include "zelk/core/pixel_buffer_pool.hpp"

namespace zelk::ffi {
namespace {

using testing::show;

TEST(Value, RepliesHaveTheirFixedShapes) {
  EXPECT_EQ(show(success(Value::null()).get()), "[0, null]");
  EXPECT_EQ(show(error_reply("nope").get()), "[1, \"nope\"]");
  EXPECT_EQ(show(end_of_stream().get()), "[2]");
  EXPECT_EQ(show(fault_reply("bad").get()), "[3, \"bad\"]");
}

TEST(Value, ATextWithANulCharacterCrossesAsTheEmptyText) {
  EXPECT_EQ(show(Value::text(std::string("a\0b", 3)).get()), "\"\"");
  EXPECT_EQ(show(Value::text("").get()), "\"\"");
}

TEST(Value, PixelsAreHandedOverInPlaceAndReleasedOnce) {
  std::vector<std::uint8_t> pixels(4096, 7);
  const auto* data = pixels.data();
  Value v = Value::bytes(std::move(pixels));
  ASSERT_EQ(v.get()->kind, ZK_EXT_BYTES);
  EXPECT_EQ(v.get()->v.ext.data, data);  // the frame's own buffer: no copy
  EXPECT_EQ(v.get()->v.ext.len, 4096);
  // An empty byte list is a copied one.
  EXPECT_EQ(Value::bytes({}).get()->kind, ZK_BYTES);
}

TEST(Value, ReleasedPixelsMakeTheNextPicture) {
  // A new buffer per picture is zero-filled and page-faulted every frame; the
  // released one comes back with its bytes as they were.
  constexpr std::size_t kSize = 1920 * 1080 * 4 + 12;
  std::vector<std::uint8_t> pixels(kSize, 0);
  pixels.back() = 0x5a;
  const auto* data = pixels.data();
  { Value v = Value::bytes(std::move(pixels)); }
  const std::vector<std::uint8_t> next = core::PixelBufferPool::shared().take(kSize);
  EXPECT_EQ(next.data(), data);
  EXPECT_EQ(next.back(), 0x5a);
}

TEST(Value, ARefusedOrUndeliverablePostFreesEverythingItself) {
  // With no post function installed the message is dropped (its external
  // bytes released by the core; ASan would see a leak or a double free).
  std::vector<Value> items;
  items.push_back(Value::bytes(std::vector<std::uint8_t>(16, 1)));
  EXPECT_FALSE(post(5, success(Value::list(std::move(items)))));

  testing::PostRecorder recorder;
  recorder.refuse();
  std::vector<Value> more;
  more.push_back(Value::bytes(std::vector<std::uint8_t>(16, 1)));
  EXPECT_FALSE(post(5, success(Value::list(std::move(more)))));
}

TEST(Value, AnAdoptedPostLeavesTheExternalBytesToTheApplication) {
  testing::PostRecorder recorder;  // releases what it adopted, once
  EXPECT_TRUE(post(9, success(Value::bytes(std::vector<std::uint8_t>(8, 2)))));
  EXPECT_EQ(recorder.take(9), "[0, ext(8)]");
}

TEST(Value, AfterShutdownMessagesAreDroppedWithoutAWord) {
  log::testing::LogCapture log;
  {
    testing::PostRecorder recorder;
    shut_down_posting();
    EXPECT_FALSE(post(4, success(Value::null())));
  }
  EXPECT_EQ(log.count("message dropped"), 0);
  { testing::PostRecorder again; }  // a post function installed again ends the silence
  EXPECT_FALSE(post(4, success(Value::null())));
  EXPECT_EQ(log.count("no post function installed; message dropped"), 1);
}

}  // namespace
}  // namespace zelk::ffi
