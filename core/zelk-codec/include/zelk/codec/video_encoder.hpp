#pragma once
// The host's video encoder: turns captured pictures into VideoFrame payloads.
// Implementations: H.264 through OpenH264, and the uncompressed passthrough
// codec; `new_encoder` picks one by codec.
//
// Threading: an encoder belongs to one task and is called by one caller at a
// time. `encode` does all its work on the calling thread (the H.264 encoder
// fans out to up to four OpenH264 worker threads inside the call and joins
// them before it returns), so a caller that must not block its executor posts
// the call to a worker.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zelk/base/error.hpp"
#include "zelk/capture/captured_frame.hpp"
#include "zelk/codec/frame.hpp"

namespace zelk::codec {

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  // The codec of the payloads (H264, or Unspecified for passthrough).
  virtual Codec codec() const = 0;

  // Encodes one frame of the size the encoder was made for. With
  // `force_keyframe` the payload decodes without earlier payloads. After the
  // first frame only the frame's `changed` rows are taken as new, the others
  // as those of the frame encoded before (the H.264 encoder converts only
  // those rows). A failure leaves the encoder usable.
  virtual Result<EncodedFrame> encode(const capture::CapturedFrame& frame, bool force_keyframe) = 0;

  // Target bitrate for the following frames (passthrough ignores it).
  virtual void set_bitrate(std::uint32_t bits_per_second) = 0;

  // An encoder whose payload is a header followed by the picture's bytes as
  // they are (passthrough) gives that header, so that a caller can send the
  // picture without copying it into a payload; the payload is then a key
  // frame. Nothing from other encoders, or for a frame encode() refuses.
  virtual std::optional<std::vector<std::uint8_t>> raw_payload_header(const capture::CapturedFrame& frame) const {
    (void)frame;
    return std::nullopt;
  }
};

// H264 gives the H.264 encoder (or its creation error); Unspecified the
// passthrough encoder, which cannot fail; Vp9 and Av1 are not built and fall
// back to passthrough with a warning. A number outside the enumeration is
// treated as H264.
Result<std::unique_ptr<VideoEncoder>> new_encoder(Codec codec, std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t bitrate);

}  // namespace zelk::codec
