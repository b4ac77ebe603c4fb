/*
 * Pins the session messages' wire form. Chat, file-transfer and video-frame values are encoded,
 * compared byte for byte with hand-written hex, checked against encoded_len and decoded back to
 * equal values. Refused input is checked for its error kind and its context chain, innermost
 * first. The in-place video decoder, which returns the data as a span into its input, must refuse
 * exactly what the copying decoder refuses.
 */
#include "zelk/wire/session_msg.hpp"

#include <gtest/gtest.h>

#include "zelk/wire/testing/bytes.hpp"

namespace zelk::net {
namespace {

using test::hex;

// Fields 1 to 4 hold id, text, time and typing flag, and any field at its default is left out. The
// time is written as the plain varint of its two's-complement value, so -1 takes all ten bytes.
TEST(SessionMsg, ChatEncodesToExactBytesAndDecodesBack) {
  struct Case {
    const char* name;
    ChatMsg msg;
    const char* bytes;
  };
  const Case cases[] = {
      {"all defaults", {}, ""},
      {"id, text and time", {"1", "hi", 1, false}, "0a 01 31 12 02 68 69 18 01"},
      {"negative time", {"", "", -1, false}, "18 ff ff ff ff ff ff ff ff ff 01"},
      {"typing", {"", "", 0, true}, "20 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes out = encode_chat_msg(c.msg);
    EXPECT_EQ(test::to_hex(out), test::to_hex(hex(c.bytes)));
    EXPECT_EQ(out.size(), encoded_len(c.msg));
    // Capacity equal to size shows the buffer was allocated at exactly the encoded size, with no
    // spare room.
    EXPECT_EQ(out.capacity(), out.size());
    auto back = decode_chat_msg(out);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.msg);
  }
}

// Body members are length-delimited fields: offer 1, accept 2, chunk 3, done 4, error 5. A member
// that is set is written even when its contents are default, as FileDone{} gives 22 00. The
// offer's size 300 becomes ac 02.
TEST(SessionMsg, FileMessagesEncodeToExactBytesAndDecodeBack) {
  struct Case {
    const char* name;
    FileMsg msg;
    const char* bytes;
  };
  const Case cases[] = {
      {"no body", {}, ""},
      {"done with empty id", {FileDone{}}, "22 00"},
      {"accept without offset", {FileAccept{"t", 0}}, "12 03 0a 01 74"},
      {"offer", {FileOffer{"t", "a.txt", 300, {0xAB}}}, "0a 10 0a 01 74 12 05 61 2e 74 78 74 18 ac 02 22 01 ab"},
      {"chunk", {FileChunk{"t", 1, {1, 2}}}, "1a 09 0a 01 74 10 01 1a 02 01 02"},
      {"error", {FileError{"", "disk full"}}, "2a 0b 12 09 64 69 73 6b 20 66 75 6c 6c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes out = encode_file_msg(c.msg);
    EXPECT_EQ(test::to_hex(out), test::to_hex(hex(c.bytes)));
    EXPECT_EQ(out.size(), encoded_len(c.msg));
    EXPECT_EQ(out.capacity(), out.size());
    auto back = decode_file_msg(out);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.msg);
  }
}

// Only the last body member survives decoding, so chunk, then unknown field 6, then done gives the
// done alone.
TEST(SessionMsg, FileBodyIsReplacedByAnotherMemberAndUnknownMembersSkipped) {
  const FileMsg chunk{FileChunk{"t", 0, {1}}}, done{FileDone{"t"}};
  auto msg = decode_file_msg(test::concat({encode_file_msg(chunk), hex("32 02 08 01"), encode_file_msg(done)}));
  ASSERT_TRUE(msg.has_value()) << msg.error().message();
  EXPECT_EQ(*msg, done);
}

// The offer (field 1, length 3) has a name (field 2) that is the single byte ff, so it fails as
// FileOffer.name inside FileMsg.body. The chat time arrives length-delimited. The frame claims
// five data bytes where one follows.
TEST(SessionMsg, DecodeErrorsNameMemberAndBody) {
  auto offer = decode_file_msg(hex("0a 03 12 01 ff"));
  ASSERT_FALSE(offer.has_value());
  EXPECT_EQ(offer.error().kind, DecodeError::Kind::InvalidUtf8);
  EXPECT_EQ(offer.error().context, (std::vector<DecodeError::Context>{{"FileOffer", "name"}, {"FileMsg", "body"}}));

  auto chat = decode_chat_msg(hex("18 01 1a 00"));
  ASSERT_FALSE(chat.has_value());
  EXPECT_EQ(chat.error().context, (std::vector<DecodeError::Context>{{"ChatMsg", "ts"}}));

  auto frame = decode_video_frame(hex("3a 05 00"));
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().context, (std::vector<DecodeError::Context>{{"VideoFrame", "data"}}));

  // Decoding in place refuses what the ordinary decoder refuses, as it does.
  for (const char* bad : {"3a 05 00", "18", "18 02 3a", "1a 01 00 3a 00", "28 ff ff ff ff ff ff ff ff ff ff 01"}) {
    auto whole = decode_video_frame(hex(bad));
    auto view = decode_video_frame_view(hex(bad));
    ASSERT_FALSE(whole.has_value()) << bad;
    ASSERT_FALSE(view.has_value()) << bad;
    EXPECT_EQ(view.error().kind, whole.error().kind) << bad;
    EXPECT_EQ(view.error().context, whole.error().context) << bad;
  }
}

TEST(SessionMsg, VideoFramesKeepEveryFieldAndUnknownCodecs) {
  const VideoFrame passthrough{0, 0, 2, 1, 0, true, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 1};
  // frame 0, codec 0 and slice index 0 are left out; slice_count 1 ends the frame.
  EXPECT_EQ(test::to_hex(encode_video_frame(passthrough)), "18 02 20 01 30 01 3a 08 01 02 03 04 05 06 07 08 48 01");

  // Field 1 at 2^40 needs a six-byte varint, and 300 data bytes need a two-byte length.
  const VideoFrame full{1ull << 40, 1, 3840, 2160, 7, false, Bytes(300, 0x5A), 2, 3};
  auto back = decode_video_frame(encode_video_frame(full));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, full);
  EXPECT_EQ(back->codec, 7);

  // Appending behind a header gives the same bytes as encoding alone.
  Bytes sealed_plaintext{4};
  append_video_frame(full, sealed_plaintext);
  const Bytes alone = encode_video_frame(full);
  EXPECT_EQ(Bytes(sealed_plaintext.begin() + 1, sealed_plaintext.end()), alone);
  EXPECT_EQ(alone.size(), encoded_len(full));

  // Head, data and tail of the envelope make the encoding, for data long or
  // short enough to change the length's size, none, and every default.
  for (const VideoFrame& f : {passthrough, full, VideoFrame{0, 0, 5, 0, 0, false, Bytes(127, 1), 0, 0},
                              VideoFrame{0, 0, 0, 0, 0, false, Bytes(128, 2), 0, 1},
                              VideoFrame{3, 0, 0, 0, 0, false, {}, 0, 0}, VideoFrame{}}) {
    // 127 data bytes still take a one-byte length and 128 take two, so the head must account for
    // either size.
    const auto envelope = video_frame_envelope(f, f.data.size());
    const Bytes encoded = encode_video_frame(f);
    EXPECT_EQ(test::concat({envelope.head, f.data, envelope.tail}), encoded) << f.data.size();
    // Decoded in place: every field, the data seen where it lies.
    auto view = decode_video_frame_view(encoded);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    VideoFrame fields = f;
    fields.data.clear();
    EXPECT_EQ(view->fields, fields);
    EXPECT_EQ(Bytes(view->data.begin(), view->data.end()), f.data);
    if (!f.data.empty()) {
      // The span lies inside the encoded buffer, so the data is seen where it is and not copied.
      EXPECT_TRUE(view->data.data() >= encoded.data() && view->data.data() < encoded.data() + encoded.size());
    }
  }

  // Fields above 9 are skipped.
  auto skipped = decode_video_frame(test::concat({alone, hex("50 01 5a 01 00")}));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*skipped, full);
}

}  // namespace
}  // namespace zelk::net
