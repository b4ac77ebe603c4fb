/*
 * Tests the codec factories: which implementation each Codec value yields, that H.264 creation
 * errors pass through unchanged, and that an encoder and decoder from the same factory round-trip
 * a picture. Warnings are checked by reading back a file log sink that logs() installs once per
 * process. logs() must therefore be called before the factory calls whose warnings a test looks
 * for, or those lines never reach the file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "zelk/base/log.hpp"
#include "zelk/codec/video_decoder.hpp"
#include "zelk/codec/video_encoder.hpp"

namespace zelk::codec {
namespace {

// Everything logged from now on, read back from a file sink.
class LogCapture {
 public:
  // The file name carries the process id, so concurrent test processes write separate files. A
  // leftover file of the same name is removed first, so text() returns only what this process
  // logged.
  LogCapture() : path_(std::filesystem::temp_directory_path() / ("zelk-codec-log-" + std::to_string(::getpid()))) {
    std::filesystem::remove(path_);
    log::add_file(path_);
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path path_;
};

LogCapture& logs() {
  // Static, so the file sink is added once however many tests call logs().
  static LogCapture capture;
  return capture;
}

TEST(CodecFactory, PicksTheImplementationByCodec) {
  logs();
  struct Case {
    Codec asked;
    Codec built;
    const char* encoder_warning;
    const char* decoder_warning;
  };
  // For Vp9 and Av1 passthrough comes back, so codec() reports Unspecified, and the 3'000'000
  // bitrate below appears in the encoder warning as 3000000; the value cast from 7 must reach the
  // H.264 branch.
  const Case cases[] = {
      {Codec::Unspecified, Codec::Unspecified, nullptr, nullptr},
      {Codec::H264, Codec::H264, nullptr, nullptr},
      {Codec::Vp9, Codec::Unspecified,
       "zelk-codec: real Vp9 encoder not built (target 3000000 bps); falling back to RawPassthroughCodec",
       "zelk-codec: real Vp9 decoder not built; using passthrough"},
      {Codec::Av1, Codec::Unspecified,
       "zelk-codec: real Av1 encoder not built (target 3000000 bps); falling back to RawPassthroughCodec",
       "zelk-codec: real Av1 decoder not built; using passthrough"},
      {static_cast<Codec>(7), Codec::H264, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "codec " << static_cast<int>(c.asked));
    auto enc = new_encoder(c.asked, 64, 48, 3'000'000);
    ASSERT_TRUE(enc) << enc.error().message();
    EXPECT_EQ((*enc)->codec(), c.built);
    auto dec = new_decoder(c.asked, 64, 48);
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_EQ((*dec)->codec(), c.built);
    for (const char* warning : {c.encoder_warning, c.decoder_warning}) {
      if (warning) {
        // The whole log is searched, so a warning written at any earlier point in this process
        // also satisfies the check.
        EXPECT_NE(logs().text().find(std::string(" WARN zelk_codec: ") + warning), std::string::npos) << warning;
      }
    }
  }
}

TEST(CodecFactory, H264CreationErrorsComeBackUnchanged) {
  auto enc = new_encoder(Codec::H264, 0, 1080, 4'000'000);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "malformed encoded frame: zero frame dimension");
  // The passthrough branch has no failure path, so the same zero width still yields an encoder.
  EXPECT_TRUE(new_encoder(Codec::Unspecified, 0, 1080, 4'000'000)) << "passthrough cannot fail";
}

// The whole path a host and a viewer take: encoder and decoder from the
// factories, each picture handed over as the payload bytes alone.
TEST(CodecFactory, EncoderAndDecoderOfOneCodecUnderstandEachOther) {
  capture::CapturedFrame f{.data = std::vector<std::uint8_t>(64 * 48 * 4), .width = 64, .height = 48, .stride = 64 * 4};
  // Every byte of pixel p (i / 4) is (p % 64) * 4, so each 64-pixel row ramps 0, 4, ..., 252 in
  // all four channels; pixel 10 is 40.
  for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>((i / 4) % 64 * 4);
  for (Codec codec : {Codec::Unspecified, Codec::H264}) {
    auto enc = new_encoder(codec, 64, 48, 2'000'000);
    auto dec = new_decoder(codec, 64, 48);
    ASSERT_TRUE(enc && dec);
    auto payload = (*enc)->encode(f, true);
    ASSERT_TRUE(payload) << payload.error().message();
    // Only payload->data crosses over, so the decoder works without the encoder's keyframe flag.
    auto pic = (*dec)->decode(payload->data);
    ASSERT_TRUE(pic) << pic.error().message();
    EXPECT_EQ(pic->width, 64u);
    EXPECT_EQ(pic->height, 48u);
    EXPECT_EQ(pic->stride, 64u * 4);
    EXPECT_EQ(pic->data.size(), f.data.size());
  }
}

}  // namespace
}  // namespace zelk::codec
