#pragma once
// H.264 through OpenH264: the host's encoder (Bgra8 frames to access units,
// via the I420 staging buffer) and the viewer's decoder (access units back
// to Bgra8, cropped to the size the viewer was told).
//
// Threading: each object belongs to one task and is called by one caller at
// a time; no locking. Inside `encode` OpenH264 runs up to four worker threads
// of its own and joins them before returning.

#include <wels/codec_api.h>

#include <cstdint>
#include <memory>

#include "zelk/codec/color.hpp"
#include "zelk/codec/video_decoder.hpp"
#include "zelk/codec/video_encoder.hpp"

namespace zelk::codec {

inline constexpr std::uint32_t kMinEncoderBitrate = 100'000;
inline constexpr std::uint32_t kMaxEncoderBitrate = 100'000'000;

class H264Encoder final : public VideoEncoder {
 public:
  // Fails on a zero dimension or when OpenH264 cannot make an encoder.
  // OpenH264 itself is configured at the first frame.
  static Result<std::unique_ptr<H264Encoder>> create(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate);
  ~H264Encoder() override;

  Codec codec() const override { return Codec::H264; }
  Result<EncodedFrame> encode(const capture::CapturedFrame& frame, bool force_keyframe) override;
  // Clamped to [100 kbit/s, 100 Mbit/s]. Before the first frame the rate is
  // only stored and applied when OpenH264 is configured.
  void set_bitrate(std::uint32_t bits_per_second) override;

  // The target rate OpenH264 works with (or will, before the first frame).
  std::uint32_t bitrate() const { return bitrate_; }

 private:
  struct Release {
    void operator()(ISVCEncoder* e) const;
  };

  H264Encoder(std::unique_ptr<ISVCEncoder, Release> encoder, std::uint32_t width, std::uint32_t height,
              std::uint32_t bitrate);
  Result<void> configure(std::uint64_t w, std::uint64_t h);

  YuvBuffer yuv_;  // empty when the size is beyond what the encoder takes
  bool staged_ = false;  // yuv_ holds the last frame given to encode
  std::unique_ptr<ISVCEncoder, Release> encoder_;
  SFrameBSInfo info_{};
  bool initialised_ = false;
  std::uint64_t init_width_ = 0, init_height_ = 0;
  int threads_ = 1;
  std::uint64_t frame_count_ = 0;
  std::uint32_t width_, height_;
  std::uint32_t bitrate_;
};

class H264Decoder final : public VideoDecoder {
 public:
  // crop_width/crop_height: the picture size to hand out (0 = the decoded
  // size); the encoder's even rounding adds a column or row that this removes.
  static Result<std::unique_ptr<H264Decoder>> create(std::uint32_t crop_width, std::uint32_t crop_height);

  Codec codec() const override { return Codec::H264; }
  Result<capture::CapturedFrame> decode(std::span<const std::uint8_t> data) override;
  void recycle(std::vector<std::uint8_t> buffer) override;

 private:
  struct Release {
    void operator()(ISVCDecoder* d) const;
  };

  H264Decoder(std::unique_ptr<ISVCDecoder, Release> decoder, std::uint32_t crop_width, std::uint32_t crop_height)
      : decoder_(std::move(decoder)), crop_width_(crop_width), crop_height_(crop_height) {}

  std::unique_ptr<ISVCDecoder, Release> decoder_;
  std::uint32_t crop_width_, crop_height_;
  std::vector<std::uint8_t> spare_;  // a handed-back picture buffer for the next picture
};

}  // namespace zelk::codec
