#pragma once
// The uncompressed codec: a payload is the magic "ZKP0", the width and height
// as little-endian u32 and the Bgra8 rows without padding. It serves when no
// compression is asked for, when H.264 is unavailable or fails, for codecs
// this build lacks, and on the viewer for every frame marked Unspecified.
//
// Threading: no state changes after creation; one caller at a time, like
// every encoder and decoder.

#include <cstdint>

#include "zelk/codec/video_decoder.hpp"
#include "zelk/codec/video_encoder.hpp"

namespace zelk::codec {

class RawPassthroughCodec final : public VideoEncoder, public VideoDecoder {
 public:
  static constexpr std::size_t kHeaderSize = 12;

  RawPassthroughCodec(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

  Codec codec() const override { return Codec::Unspecified; }

  // The frame's bytes go out as they are: only tightly packed Bgra8 frames
  // make payloads a decoder accepts. Every payload is a key frame.
  Result<EncodedFrame> encode(const capture::CapturedFrame& frame, bool force_keyframe) override;
  void set_bitrate(std::uint32_t) override {}
  std::optional<std::vector<std::uint8_t>> raw_payload_header(const capture::CapturedFrame& frame) const override;

  // The header tells the size; the size given at creation is not used.
  Result<capture::CapturedFrame> decode(std::span<const std::uint8_t> data) override;
  std::optional<Result<RawPicture>> view_raw(std::span<const std::uint8_t> data) const override;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace zelk::codec
