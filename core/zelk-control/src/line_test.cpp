#include "zelk/control/line.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zelk::control {
namespace {

TEST(Line, TrailingWhiteSpaceOfAnyKindIsDropped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{}\n", "{}"},
      {"{}\r\n", "{}"},
      {"{} \t \n", "{}"},
      {" {}", " {}"},                               // leading space stays for the reader
      {"{}\xc2\xa0\xe3\x80\x80\xe2\x80\xa8", "{}"},  // no-break space, ideographic space, line separator
      {"{}\xc3\xa9", "{}\xc3\xa9"},
      {"\xa0", "\xa0"},  // a lone continuation byte is no white space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space_end(c.in), c.out) << c.in;
}

TEST(Line, ALineEndsAtItsLineFeedTheStreamEndOrTheLimit) {
  LineBuffer split;
  EXPECT_EQ(split.wanted(), kReadChunkBytes);
  EXPECT_FALSE(split.add(std::string_view("{\"a\":")));
  EXPECT_TRUE(split.add(std::string_view("1}\r\nsecond line\n")));
  EXPECT_EQ(split.wanted(), 0u);
  EXPECT_FALSE(split.too_long());
  EXPECT_EQ(split.take(), "{\"a\":1}");

  LineBuffer ended;
  ended.add(std::string_view("{} "));
  ended.end_of_stream();
  EXPECT_EQ(ended.take(), "{}");

  LineBuffer long_line;
  std::string chunk(kReadChunkBytes, 'x');
  while (!long_line.complete()) {
    ASSERT_GT(long_line.wanted(), 0u);
    long_line.add(std::string_view(chunk).substr(0, long_line.wanted()));
  }
  EXPECT_TRUE(long_line.too_long());
  EXPECT_EQ(long_line.take()->size(), kMaxLineBytes);

  // A line feed as the last byte within the limit ends a line that fits.
  LineBuffer fits;
  const std::string padded = std::string(kMaxLineBytes - 1, ' ') + "\n";
  fits.add(padded);
  EXPECT_TRUE(fits.complete());
  EXPECT_FALSE(fits.too_long());

  LineBuffer broken;
  broken.add(std::string_view("{\"\xc3\"}\n"));
  ASSERT_FALSE(broken.take());
}

TEST(Line, FramedMessagesEndInOneLineFeed) {
  EXPECT_EQ(request_line(UnpairRequest{"ab"}), "{\"cmd\":\"unpair\",\"key\":\"ab\"}\n");
  EXPECT_EQ(reply_line(Done{true}), "{\"reply\":\"done\",\"changed\":true}\n");
}

}  // namespace
}  // namespace zelk::control
