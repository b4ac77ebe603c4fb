/*
 * Tests H264Encoder and H264Decoder through real OpenH264 encodes. Synthetic pictures come from
 * screen and noise. Quality is judged by psnr against converted, the source after the colour
 * conversions alone, so only codec loss counts. nal_types and keep_nals read and cut Annex B
 * streams to check keyframes and to build access units of chosen shapes. Cases cover size and
 * bitrate limits, odd sizes with cropping, forced keyframes, rate changes, changed-row staging,
 * refused frames, and decoding of empty, partial, misshapen and damaged units.
 */
#include "h264.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "zelk/codec/codec_error.hpp"

namespace zelk::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A screen-like picture: a soft background, rows of dark "text" strokes and a
// bright window that moves `t` steps to the right and down.
capture::CapturedFrame screen(std::uint32_t w, std::uint32_t h, std::uint32_t t) {
  capture::CapturedFrame f{.data = Bytes(std::size_t{w} * h * 4), .width = w, .height = h, .stride = w * 4};
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      std::uint8_t* p = &f.data[(std::size_t{r} * w + c) * 4];
      std::uint8_t b = static_cast<std::uint8_t>(200 + c * 40 / w), g = static_cast<std::uint8_t>(190 + r * 50 / h),
                   rd = 180;
      // Stroke bands are rows where (r / 6) % 3 == 0, i.e. 0..5, 18..23 and so on, broken into
      // dashes where ((c * 7 + r) / 5) % 4 == 0.
      if ((r / 6) % 3 == 0 && ((c * 7 + r) / 5) % 4 != 0) b = 30, g = 30, rd = 40;  // strokes
      // The window is w/3 by h/3 and starts at (t*6 mod w/2, t*3 mod h/2); for 160x96 at t = 5 it
      // starts at column 30, row 15.
      const std::uint32_t x0 = (t * 6) % (w / 2), y0 = (t * 3) % (h / 2);
      if (c >= x0 && c < x0 + w / 3 && r >= y0 && r < y0 + h / 3) {
        b = static_cast<std::uint8_t>(60 + (c - x0) * 120 / (w / 3)), g = 120,
        rd = static_cast<std::uint8_t>(220 - (r - y0) * 100 / (h / 3));
      }
      p[0] = b, p[1] = g, p[2] = rd, p[3] = 255;
    }
  }
  return f;
}

// Moving noise: nothing to predict, so the encoder spends what it is allowed.
capture::CapturedFrame noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  capture::CapturedFrame f{.data = Bytes(std::size_t{w} * h * 4), .width = w, .height = h, .stride = w * 4};
  // The seed fixes the picture, so each frame index gives different but repeatable noise.
  std::mt19937 rng(seed);
  for (auto& b : f.data) b = static_cast<std::uint8_t>(rng());
  return f;
}

double psnr(const capture::CapturedFrame& a, const capture::CapturedFrame& b) {
  EXPECT_EQ(a.data.size(), b.data.size());
  double se = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    // Only the B, G and R bytes enter the error.
    if (i % 4 == 3) continue;  // alpha
    const double d = double(a.data[i]) - double(b.data[i]);
    se += d * d;
    ++n;
  }
  // Identical pictures give 99 in place of infinity. A mean squared error of 1 gives 10 *
  // log10(65025), about 48.1 dB, while the tests ask for more than 32.
  return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// The picture after the colour conversions alone (4:2:0 loses detail in thin
// coloured strokes): what a faithful codec can give back at best.
capture::CapturedFrame converted(const capture::CapturedFrame& src) {
  // Goes to I420 and back at the source size, through a view built with packed strides: w for luma
  // and w / 2 for chroma, at the buffer's own size.
  YuvBuffer yuv = new_yuv_buffer(src.width, src.height);
  EXPECT_TRUE(bgra_to_i420(yuv, src.data, src.width, src.height, src.stride));
  const auto w = static_cast<std::uint32_t>(yuv.width), h = static_cast<std::uint32_t>(yuv.height);
  auto back = i420_to_bgra({yuv.y, yuv.u, yuv.v, w, w / 2, w / 2, w, h}, src.width, src.height);
  return capture::CapturedFrame{.data = std::move(back->bytes), .width = src.width, .height = src.height, .stride = src.width * 4};
}

// nal_unit_type of every NAL unit in an Annex B stream.
std::vector<int> nal_types(const Bytes& s) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    // Only the three-byte pattern is matched, and a four-byte start code ends in it, so both are
    // found; after a match i skips past the header byte.
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) types.push_back(s[i + 3] & 0x1f), i += 3;
  }
  return types;
}

// The NAL units of the given types, with their start codes.
Bytes keep_nals(const Bytes& s, std::initializer_list<int> wanted) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    // Each start is the index of 00 00 01, so the first zero of a four-byte code stays with the
    // unit before it or, for the first unit, is dropped. Every kept unit still begins with a
    // three-byte start code.
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i), i += 2;
  }
  Bytes out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    const int type = s[starts[k] + 3] & 0x1f;
    if (std::find(wanted.begin(), wanted.end(), type) == wanted.end()) continue;
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(starts[k]), s.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

// A failed create is recorded as a test failure and null is returned.
std::unique_ptr<H264Encoder> make_encoder(std::uint32_t w, std::uint32_t h, std::uint32_t bps) {
  auto e = H264Encoder::create(w, h, bps);
  EXPECT_TRUE(e) << e.error().message();
  return e ? std::move(*e) : nullptr;
}

std::unique_ptr<H264Decoder> make_decoder(std::uint32_t w, std::uint32_t h) {
  auto d = H264Decoder::create(w, h);
  EXPECT_TRUE(d) << d.error().message();
  return d ? std::move(*d) : nullptr;
}

TEST(H264Encoder, CreationChecksSizeAndClampsBitrate) {
  for (auto [w, h] : {std::pair{0u, 1080u}, std::pair{1920u, 0u}}) {
    auto e = H264Encoder::create(w, h, 4'000'000);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "malformed encoded frame: zero frame dimension");
  }
  // 50'000 rises to the 100'000 floor and 200'000'000 falls to the 100'000'000 ceiling.
  EXPECT_EQ(make_encoder(64, 64, 50'000)->bitrate(), 100'000u);
  EXPECT_EQ(make_encoder(64, 64, 200'000'000)->bitrate(), 100'000'000u);
}

// An odd-sized screen travels as the even size above it and comes back
// cropped; every picture must look like its source.
TEST(H264, MovingScreenSurvivesTheRoundTrip) {
  // Both dimensions are odd, so the encoded picture is 322x242.
  const std::uint32_t w = 321, h = 241;
  auto enc = make_encoder(w, h, 2'000'000);
  auto dec = make_decoder(w, h);
  // Crop 0 x 0 hands out the full decoded picture, the even size the encoder coded.
  auto uncropped = make_decoder(0, 0);
  for (std::uint32_t t = 0; t < 20; ++t) {
    SCOPED_TRACE(testing::Message() << "frame " << t);
    const capture::CapturedFrame src = screen(w, h, t);
    auto out = enc->encode(src, false);
    ASSERT_TRUE(out) << out.error().message();
    // Only frame 0 is a keyframe: nothing is forced and the encoder has no intra period.
    EXPECT_EQ(out->keyframe, t == 0);
    if (t == 0) {
      const auto types = nal_types(out->data);
      // The first unit must hold SPS (7), PPS (8) and IDR slices (5).
      for (int type : {7, 8, 5}) EXPECT_NE(std::ranges::count(types, type), 0) << "NAL type " << type;
    }
    auto pic = dec->decode(out->data);
    ASSERT_TRUE(pic) << pic.error().message();
    EXPECT_EQ(pic->width, w);
    EXPECT_EQ(pic->height, h);
    EXPECT_EQ(pic->stride, w * 4);
    EXPECT_EQ(pic->data.size(), std::size_t{w} * h * 4);
    EXPECT_EQ(pic->format, capture::PixelFormat::Bgra8);
    // Measured against converted, so 4:2:0 loss in thin strokes does not count against the codec.
    EXPECT_GT(psnr(converted(src), *pic), 32.0);
    // Handed-back buffers, of this picture or of any size and content, only
    // lend their memory to the next picture.
    dec->recycle(std::move(pic->data));

    auto full = uncropped->decode(out->data);
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->width, 322u);
    EXPECT_EQ(full->height, 242u);
    EXPECT_EQ(full->data.size(), std::size_t{322} * 242 * 4);
    // Buffers of 10 or 400'000 bytes of 0xee alternate, and every next picture must still come out
    // at 322x242 with full-size data.
    uncropped->recycle(std::vector<std::uint8_t>(t % 2 ? 10 : 400'000, 0xee));
  }
}

TEST(H264, ForcedKeyframeIsAnIdrThatDecodesAlone) {
  auto enc = make_encoder(160, 96, 1'000'000);
  auto first = enc->encode(screen(160, 96, 0), /*force_keyframe=*/false);
  ASSERT_TRUE(first && first->keyframe);
  for (std::uint32_t t = 1; t < 5; ++t) {
    auto p = enc->encode(screen(160, 96, t), false);
    // With no force and no intra period, frames 1 to 4 carry no IDR slice.
    ASSERT_TRUE(p && !p->keyframe);
    EXPECT_EQ(std::ranges::count(nal_types(p->data), 5), 0);
  }
  const capture::CapturedFrame src = screen(160, 96, 5);
  // Forced on frame 5; frame_count_ is past 0, so ForceIntraFrame is called.
  auto key = enc->encode(src, true);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(key->keyframe);
  EXPECT_NE(std::ranges::count(nal_types(key->data), 5), 0);

  // A decoder that has seen nothing else decodes it, so the forced keyframe carries its own
  // parameter sets.
  auto fresh = make_decoder(160, 96);
  auto pic = fresh->decode(key->data);
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_GT(psnr(converted(src), *pic), 32.0);
}

// Mean payload size of `count` noise frames.
double mean_size(H264Encoder& enc, unsigned from, unsigned count) {
  double total = 0;
  for (unsigned i = from; i < from + count; ++i) {
    // The seed follows the frame index, so rate control always faces new noise.
    auto out = enc.encode(noise(320, 192, i), false);
    EXPECT_TRUE(out) << out.error().message();
    total += out ? double(out->data.size()) : 0;
  }
  // A failed encode adds 0 but still counts in the divisor.
  return total / count;
}

TEST(H264, BitrateChangesTakeEffect) {
  const std::uint32_t high = 6'000'000, low = 300'000;
  // Running encoder: down, then up again.
  auto enc = make_encoder(320, 192, high);
  // The first batch of each phase is discarded while rate control adapts to the new target.
  mean_size(*enc, 0, 10);  // let rate control settle
  const double at_high = mean_size(*enc, 10, 10);
  enc->set_bitrate(low);
  mean_size(*enc, 20, 20);
  const double at_low = mean_size(*enc, 40, 10);
  enc->set_bitrate(high);
  mean_size(*enc, 50, 20);
  const double at_high_again = mean_size(*enc, 70, 10);
  // Rate control cannot reach 300 kbit/s on noise without skipping frames
  // (which is off), but it goes as far as its quantiser range allows.
  EXPECT_LT(at_low, at_high * 0.75) << "high " << at_high << " low " << at_low;
  EXPECT_GT(at_high_again, at_low * 1.3) << "low " << at_low << " high again " << at_high_again;

  // Above the rate it started with, too.
  auto rising = make_encoder(320, 192, low);
  mean_size(*rising, 0, 20);
  const double started_low = mean_size(*rising, 20, 10);
  rising->set_bitrate(high);
  mean_size(*rising, 30, 20);
  const double raised = mean_size(*rising, 50, 10);
  EXPECT_GT(raised, started_low * 1.3) << "started " << started_low << " raised " << raised;

  // A change before the first frame counts too.
  auto early = make_encoder(320, 192, high);
  // Before any frame this only stores the rate, and the first configure picks it up, so early runs
  // low from its first frame.
  early->set_bitrate(low);
  mean_size(*early, 0, 30);
  const double early_low = mean_size(*early, 30, 10);
  EXPECT_LT(early_low, at_high * 0.75) << "high " << at_high << " low from the start " << early_low;
}

// The mean of the first colour byte over rows [top, bottom) of a picture.
double band_mean(const capture::CapturedFrame& f, std::uint32_t top, std::uint32_t bottom) {
  // The first byte of a Bgra8 pixel is blue; rows set to 0 average 0 and rows set to 255 average
  // 255.
  double sum = 0;
  for (std::uint32_t r = top; r < bottom; ++r) {
    for (std::uint32_t c = 0; c < f.width; ++c) sum += f.data[std::size_t{r} * f.stride + std::size_t{c} * 4];
  }
  return sum / (double(bottom - top) * f.width);
}

TEST(H264Encoder, TakesOnlyTheChangedRowsOfAFrameAfterTheFirst) {
  auto enc = make_encoder(160, 96, 4'000'000);
  auto dec = make_decoder(160, 96);
  const capture::CapturedFrame first = screen(160, 96, 0);
  // A frame whose rows 10..19 went black and 60..69 white, said to change
  // only in the black band.
  capture::CapturedFrame next = first;
  // Rows 10..19 become 0 and 60..69 become 255 in every byte. changed names only 10..19, so the
  // white band should not reach the encoder.
  for (std::uint32_t r = 10; r < 70; ++r) {
    if (r >= 20 && r < 60) continue;
    std::fill_n(next.data.begin() + std::ptrdiff_t{r} * next.stride, next.stride, r < 20 ? 0 : 255);
  }
  next.changed = {10, 20};
  // The first frame is taken whole whatever it says.
  capture::CapturedFrame first_claiming_nothing = first;
  // Ignored on the first frame: staged_ is still false, so every row is converted.
  first_claiming_nothing.changed = capture::kNoRows;

  for (const auto* frame : {&first_claiming_nothing, &next}) {
    // force_keyframe is true for both frames; on the first, frame_count_ is 0, so no
    // ForceIntraFrame call is made.
    auto out = enc->encode(*frame, true);
    ASSERT_TRUE(out) << out.error().message();
    auto pic = dec->decode(out->data);
    ASSERT_TRUE(pic) << pic.error().message();
    if (frame == &first_claiming_nothing) {
      EXPECT_GT(psnr(converted(first), *pic), 32.0);
      continue;
    }
    // The black band was converted; the white band decodes as the old content, within 12 of the
    // first frame's mean.
    EXPECT_LT(band_mean(*pic, 10, 20), 20.0);
    EXPECT_NEAR(band_mean(*pic, 60, 70), band_mean(first, 60, 70), 12.0);
  }

  // Declaring all rows changed brings the white band in, so its mean rises above 240.
  next.changed = capture::kAllRows;
  auto whole = enc->encode(next, true);
  ASSERT_TRUE(whole);
  auto pic = dec->decode(whole->data);
  ASSERT_TRUE(pic);
  EXPECT_GT(band_mean(*pic, 60, 70), 240.0);
}

TEST(H264Encoder, RefusesFramesItCannotTake) {
  auto enc = make_encoder(64, 48, 1'000'000);
  struct Case {
    const char* what;
    capture::CapturedFrame frame;
    std::string text;
  };
  capture::CapturedFrame nv12 = screen(64, 48, 0);
  nv12.format = capture::PixelFormat::Nv12;
  capture::CapturedFrame short_rows = screen(64, 48, 0);
  // One byte short of width*4 per row, refused with the same message as data that is too short.
  short_rows.stride = 64 * 4 - 1;
  capture::CapturedFrame short_data = screen(64, 48, 0);
  short_data.data.pop_back();
  const Case cases[] = {
      {"other size", screen(64, 50, 0), "frame dimensions 64x50 do not match encoder 64x48"},
      {"not Bgra8", nv12, "malformed encoded frame: H264Encoder expects BGRA8 input"},
      {"stride too small", short_rows, "malformed encoded frame: frame buffer shorter than stride*height"},
      {"data too short", short_data, "malformed encoded frame: frame buffer shorter than stride*height"},
  };
  // Each case fails before frame_count_ advances, so the good frame after them is still the first
  // and comes out as a keyframe.
  for (const auto& c : cases) {
    auto out = enc->encode(c.frame, false);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().message(), c.text) << c.what;
    EXPECT_NE(out.error().as<CodecError>(), nullptr) << c.what;
  }
  auto ok = enc->encode(screen(64, 48, 0), false);
  ASSERT_TRUE(ok) << "the encoder stays usable: " << ok.error().message();
  EXPECT_TRUE(ok->keyframe);

  auto big = make_encoder(1920, 1200, 1'000'000);
  // The size mismatch is checked before the empty data is looked at.
  auto mismatch = big->encode(capture::CapturedFrame{.data = {}, .width = 1920, .height = 1080, .stride = 1920 * 4}, false);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "frame dimensions 1920x1080 do not match encoder 1920x1200");
}

// The encoder takes pictures up to 3840 x 2160 either way up. Thin strips
// probe each limit without paying for a 4K encode.
TEST(H264Encoder, PictureSizeLimits) {
  // 3839x15 rounds up to 3840x16, exactly the long-side limit.
  for (auto [w, h] : {std::pair{3840u, 16u}, std::pair{16u, 3840u}, std::pair{3839u, 15u}}) {
    auto enc = make_encoder(w, h, 1'000'000);
    capture::CapturedFrame flat{.data = Bytes(std::size_t{w} * h * 4, 90), .width = w, .height = h, .stride = w * 4};
    auto out = enc->encode(flat, false);
    ASSERT_TRUE(out) << w << "x" << h << ": " << out.error().message();
    EXPECT_TRUE(out->keyframe);
  }
  // Refused at the first frame; an absurd size allocates nothing before that
  // (its pixels are never looked at).
  for (auto [w, h] : {std::pair{3842u, 16u}, std::pair{16u, 3841u}, std::pair{2162u, 2162u},
                      std::pair{100'000u, 100'000u}}) {
    // 3842x16 and 16x3841, which rounds to 16x3842, exceed the long side, while 2162x2162 exceeds
    // the short side. For 100'000 squared the constructor allocates no staging buffer, and the
    // empty data is never read because the fit check comes first.
    auto enc = make_encoder(w, h, 1'000'000);
    auto fails = enc->encode(capture::CapturedFrame{.data = {}, .width = w, .height = h, .stride = w * 4}, true);
    ASSERT_FALSE(fails) << w << "x" << h;
    EXPECT_TRUE(fails.error().message().starts_with("openh264 encode failed: ")) << fails.error().message();
  }
}

TEST(H264Decoder, ReportsInputWithoutAPicture) {
  auto enc = make_encoder(64, 48, 1'000'000);
  auto idr = enc->encode(screen(64, 48, 0), false);
  auto p = enc->encode(screen(64, 48, 1), false);
  ASSERT_TRUE(idr && p);

  auto dec = make_decoder(64, 48);
  auto empty = dec->decode({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "malformed encoded frame: empty H.264 access unit");

  // SPS and PPS alone leave nothing to output and nothing buffered, which is the NoFrame kind
  // rather than a decode failure.
  auto params = dec->decode(keep_nals(idr->data, {7, 8}));
  ASSERT_FALSE(params);
  EXPECT_EQ(params.error().message(), "decoder produced no picture for this input");
  ASSERT_NE(params.error().as<CodecError>(), nullptr);
  EXPECT_EQ(params.error().as<CodecError>()->kind, CodecError::Kind::NoFrame);

  // The parameter sets were taken in, and the full IDR unit decodes right after.
  auto pic = dec->decode(idr->data);
  EXPECT_TRUE(pic) << "the decoder stays usable: " << pic.error().message();
}

// A unit that is not one picture (OpenH264 crashes on some) is refused before
// the decoder sees it, and the decoder goes on with the next unit.
TEST(H264Decoder, RefusesUnitsNotShapedAsOnePicture) {
  auto enc = make_encoder(64, 48, 1'000'000);
  auto idr = enc->encode(screen(64, 48, 0), false);
  auto p = enc->encode(screen(64, 48, 1), false);
  ASSERT_TRUE(idr && p);
  const Bytes params = keep_nals(idr->data, {7, 8}), idr_slices = keep_nals(idr->data, {5});
  // A start code followed by header byte 0x00, NAL type 0.
  const Bytes reserved = {0, 0, 0, 1, 0x00, 0x80};
  auto cat = [](std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* b : parts) out.insert(out.end(), b->begin(), b->end());
    return out;
  };
  // The cases are parameter sets after IDR slices, two whole IDR units back to back (the second
  // SPS follows slices), IDR slices followed by a P unit's slices, and a type-0 unit before any
  // slice.
  const struct {
    Bytes unit;
    std::string error;
  } cases[] = {
      {cat({&idr_slices, &params}), "H.264 access unit has NAL unit type 7 after its slices"},
      {cat({&idr->data, &idr->data}), "H.264 access unit has NAL unit type 7 after its slices"},
      {cat({&params, &idr_slices, &p->data}), "H.264 access unit mixes IDR and other slices"},
      {cat({&params, &reserved, &idr_slices}), "H.264 access unit has NAL unit type 0"},
  };
  auto dec = make_decoder(64, 48);
  for (const auto& c : cases) {
    auto refused = dec->decode(c.unit);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().message(), "malformed encoded frame: " + c.error);
  }
  // Refused units never reached OpenH264, so the same decoder still decodes the IDR and then the P
  // frame that depends on it.
  EXPECT_TRUE(dec->decode(idr->data));
  EXPECT_TRUE(dec->decode(p->data));
}

// Payloads come from the network: damaged ones are errors, not crashes.
TEST(H264Decoder, SurvivesDamagedStreams) {
  auto enc = make_encoder(64, 48, 1'000'000);
  auto idr = enc->encode(screen(64, 48, 0), false);
  auto p = enc->encode(screen(64, 48, 1), false);
  ASSERT_TRUE(idr && p);

  // The inputs are half an IDR unit, and an IDR with every seventh byte from a third onward XORed
  // with 0x5a. Also 4096 random bytes, and three start codes with zero header bytes, which
  // misshapen refuses as type 0.
  Bytes truncated(idr->data.begin(), idr->data.begin() + static_cast<std::ptrdiff_t>(idr->data.size() / 2));
  Bytes flipped = idr->data;
  for (std::size_t i = flipped.size() / 3; i < flipped.size(); i += 7) flipped[i] ^= 0x5a;
  Bytes garbage(4096);
  std::mt19937 rng(3);
  for (auto& b : garbage) b = static_cast<std::uint8_t>(rng());
  Bytes start_codes_only = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1};

  // Each input gets a fresh decoder, followed by garbage. A decode may fail, but any picture that
  // comes out must match its stated size; p->data alone arrives with no parameter sets seen.
  for (const Bytes* input : {&p->data, &truncated, &flipped, &garbage, &start_codes_only}) {
    auto dec = make_decoder(64, 48);
    auto out = dec->decode(*input);
    if (out) {
      EXPECT_EQ(out->data.size(), std::size_t{out->width} * out->height * 4);
    }
    auto again = dec->decode(garbage);
    if (again) {
      EXPECT_EQ(again->data.size(), std::size_t{again->width} * again->height * 4);
    }
  }
}

}  // namespace
}  // namespace zelk::codec
