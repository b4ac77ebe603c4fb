/*
 * Tests RawPassthroughCodec against hand-built payloads: the exact byte layout of a 1x1 frame,
 * round trips, header-only and zero-area frames, refused frame sizes, and malformed network
 * payloads. Some of these declare sizes whose byte counts wrap in 32 bits. The tests check each
 * error's kind and text, and compare pointers to show that view_raw does not copy.
 */
#include "passthrough.hpp"

#include <gtest/gtest.h>

#include "zelk/codec/codec_error.hpp"

namespace zelk::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a tightly packed frame with stride w * 4. The bytes follow the pattern i * 7 + 3, so a
// misplaced or dropped byte changes the result.
capture::CapturedFrame frame(std::uint32_t w, std::uint32_t h, capture::PixelFormat format = capture::PixelFormat::Bgra8) {
  capture::CapturedFrame f{.data = Bytes(std::size_t{w} * h * 4), .width = w, .height = h, .stride = w * 4, .format = format};
  for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return f;
}

// Builds a payload without the codec: the given magic, w and h little-endian, then pixel_bytes
// filler bytes of 0x5a, so the declared size and the sent bytes can disagree freely.
Bytes header(std::uint32_t w, std::uint32_t h, std::size_t pixel_bytes = 0, const char* magic = "ZKP0") {
  Bytes b(magic, magic + 4);
  for (std::uint32_t v : {w, h}) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  b.resize(b.size() + pixel_bytes, 0x5a);
  return b;
}

TEST(Passthrough, OnePixelFrameLayout) {
  RawPassthroughCodec codec(1, 1);
  capture::CapturedFrame f = frame(1, 1);
  f.data = {10, 20, 30, 40};
  auto enc = codec.encode(f, false);
  ASSERT_TRUE(enc) << enc.error().message();
  // 16 bytes: four magic bytes, width 1, height 1, then the frame's four bytes unchanged.
  EXPECT_EQ(enc->data, (Bytes{'Z', 'K', 'P', '0', 1, 0, 0, 0, 1, 0, 0, 0, 10, 20, 30, 40}));
  EXPECT_TRUE(enc->keyframe);
  auto dec = codec.decode(enc->data);
  ASSERT_TRUE(dec) << dec.error().message();
  EXPECT_EQ(dec->data, f.data);
  EXPECT_EQ(dec->width, 1u);
  EXPECT_EQ(dec->height, 1u);
  EXPECT_EQ(dec->stride, 4u);
  EXPECT_EQ(dec->format, capture::PixelFormat::Bgra8);
}

TEST(Passthrough, RoundTripIgnoresKeyframeRequestAndDecoderSize) {
  RawPassthroughCodec encoder(7, 5);
  const capture::CapturedFrame f = frame(7, 5);
  auto plain = encoder.encode(f, false);
  auto forced = encoder.encode(f, true);
  ASSERT_TRUE(plain && forced);
  EXPECT_EQ(plain->data, forced->data);
  EXPECT_TRUE(plain->keyframe && forced->keyframe);

  // Decoding uses the header's 7x5, so this 1920x1080 codec still gives stride 7 * 4 = 28.
  RawPassthroughCodec decoder(1920, 1080);  // the header decides the size
  auto dec = decoder.decode(plain->data);
  ASSERT_TRUE(dec) << dec.error().message();
  EXPECT_EQ(dec->data, f.data);
  EXPECT_EQ(dec->width, 7u);
  EXPECT_EQ(dec->height, 5u);
  EXPECT_EQ(dec->stride, 28u);
  EXPECT_EQ(dec->monitor, 0u);

  // The header alone, with the picture's own bytes behind it, is the payload.
  auto raw = encoder.raw_payload_header(f);
  ASSERT_TRUE(raw.has_value());
  Bytes joined = *raw;
  joined.insert(joined.end(), f.data.begin(), f.data.end());
  EXPECT_EQ(joined, plain->data);

  // The viewer sees the picture where it lies in the payload.
  auto view = decoder.view_raw(plain->data);
  ASSERT_TRUE(view.has_value() && view->has_value());
  // Pointer equality shows the view is a span 12 bytes into the payload, not a copy.
  EXPECT_EQ((*view)->bgra.data(), plain->data.data() + RawPassthroughCodec::kHeaderSize);
  EXPECT_EQ(Bytes((*view)->bgra.begin(), (*view)->bgra.end()), f.data);
  EXPECT_EQ((*view)->width, 7u);
  EXPECT_EQ((*view)->height, 5u);
}

TEST(Passthrough, EncodesOtherPixelFormatsUnchecked) {
  RawPassthroughCodec codec(2, 2);
  // The Nv12 frame still holds 2 * 2 * 4 = 16 bytes; encode never checks the format, so the
  // payload is 12 + 16 bytes.
  auto enc = codec.encode(frame(2, 2, capture::PixelFormat::Nv12), false);
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ(enc->data.size(), 12u + 16u);
}

TEST(Passthrough, RefusesFramesOfAnotherSize) {
  RawPassthroughCodec codec(640, 480);
  struct Case {
    std::uint32_t w, h;
    const char* text;
  };
  // Each case is off by one in a single dimension; both the message and the debug form name the
  // frame's size and the encoder's size.
  for (const auto& c : {Case{641, 480, "frame dimensions 641x480 do not match encoder 640x480"},
                        Case{640, 479, "frame dimensions 640x479 do not match encoder 640x480"}}) {
    auto enc = codec.encode(frame(c.w, c.h), false);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().message(), c.text);
    const auto* typed = enc.error().as<CodecError>();
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->debug(), fmt::format("SizeMismatch {{ w: {}, h: {}, ew: 640, eh: 480 }}", c.w, c.h));
    // raw_payload_header refuses the same frames, returning nullopt instead of an error.
    EXPECT_FALSE(codec.raw_payload_header(frame(c.w, c.h)).has_value());
  }
}

TEST(Passthrough, DecodesHeaderOnlyFramesAsEmptyPictures) {
  RawPassthroughCodec codec(0, 0);
  // Zero area with no pixel bytes passes, because count 0 equals 0 / 4; widths 0 and 9 are far
  // below the stride limit.
  for (auto [w, h] : {std::pair{0u, 0u}, std::pair{0u, 5u}, std::pair{9u, 0u}}) {
    auto dec = codec.decode(header(w, h));
    ASSERT_TRUE(dec) << w << "x" << h << ": " << dec.error().message();
    EXPECT_TRUE(dec->data.empty());
    EXPECT_EQ(dec->width, w);
    EXPECT_EQ(dec->height, h);
  }
}

// Payloads come from the network: every malformed one is a clear error.
TEST(Passthrough, RefusesMalformedPayloads) {
  const std::string bad_header = "malformed encoded frame: bad magic or short header";
  const std::string bad_size = "malformed encoded frame: payload size mismatch";
  // One byte short of kHeaderSize, so even a correct magic is refused.
  Bytes eleven = header(1, 1);
  eleven.resize(11);
  struct Case {
    const char* what;
    Bytes payload;
    std::string text;
  };
  // In the last case count is 0 and the payload is empty, so only the width test fails: 2^30 is
  // above UINT32_MAX / 4 = 1073741823. For 0xffffffff squared, the product still fits 64 bits and
  // does not equal 16 / 4.
  const Case cases[] = {
      {"empty", {}, bad_header},
      {"11 bytes", eleven, bad_header},
      {"wrong magic", header(1, 1, 4, "ZKP1"), bad_header},
      {"lower-case magic", header(0, 0, 0, "zkp0"), bad_header},
      {"2x2 with 15 pixel bytes", header(2, 2, 15), bad_size},
      {"2x2 with 17 pixel bytes", header(2, 2, 17), bad_size},
      {"0x0 with one extra byte", header(0, 0, 1), bad_size},
      // w * h * 4 wraps to 0 (and to 16) in 32 bits; no wrap may match.
      {"2^30 x 1 announced, nothing sent", header(1u << 30, 1), bad_size},
      {"2^30 x 4 + 4 announced, 16 bytes sent", header((1u << 30) + 1, 4, 16), bad_size},
      {"largest header, 16 bytes sent", header(0xffffffff, 0xffffffff, 16), bad_size},
      {"rows too wide for a 32-bit stride", header(1u << 30, 0), bad_size},
  };
  // The 4x4 size plays no part; each payload's header gives its size.
  RawPassthroughCodec codec(4, 4);
  for (const auto& c : cases) {
    auto dec = codec.decode(c.payload);
    ASSERT_FALSE(dec) << c.what;
    EXPECT_EQ(dec.error().message(), c.text) << c.what;
    const auto* typed = dec.error().as<CodecError>();
    ASSERT_NE(typed, nullptr) << c.what;
    EXPECT_EQ(typed->kind, CodecError::Kind::Malformed) << c.what;
    // view_raw holds the same error, so the viewer and decode report identical texts.
    auto view = codec.view_raw(c.payload);
    ASSERT_TRUE(view.has_value()) << c.what;
    ASSERT_FALSE(*view) << c.what;
    EXPECT_EQ(view->error().message(), c.text) << c.what;
  }
  // A valid 2x2 payload with 16 bytes decodes after all the failures, since decoding keeps no
  // state.
  EXPECT_TRUE(codec.decode(header(2, 2, 16))) << "the decoder stays usable";
}

}  // namespace
}  // namespace zelk::codec
