#pragma once
// The viewer's video decoder: turns VideoFrame payloads back into tightly
// packed Bgra8 pictures (stride = width * 4, monitor 0). Implementations:
// H.264 through OpenH264, and the passthrough codec; `new_decoder` picks one.
//
// Threading: a decoder belongs to one task and is called by one caller at a
// time; `decode` does all its work on the calling thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zelk/base/error.hpp"
#include "zelk/capture/captured_frame.hpp"
#include "zelk/codec/frame.hpp"

namespace zelk::codec {

// A picture inside a payload: `height` tightly packed Bgra8 rows of
// width * 4 bytes.
struct RawPicture {
  std::span<const std::uint8_t> bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;

  // The codec of the payloads it accepts.
  virtual Codec codec() const = 0;

  // Decodes one payload. Payloads come from the network: anything malformed
  // is an error, never a crash. A failure leaves the decoder usable.
  virtual Result<capture::CapturedFrame> decode(std::span<const std::uint8_t> data) = 0;

  // Hands back the buffer of a picture this decoder made, once its bytes are
  // no longer needed: the next picture reuses its memory instead of fresh
  // pages. Decoders that have no use for it drop it.
  virtual void recycle(std::vector<std::uint8_t> buffer) { (void)buffer; }

  // A decoder whose payloads carry the picture's bytes as they are
  // (passthrough) shows them where they lie in `data`, so that a caller can
  // convert them without copying them out first; a malformed payload gives
  // decode()'s error. Nothing from other decoders.
  virtual std::optional<Result<RawPicture>> view_raw(std::span<const std::uint8_t> data) const {
    (void)data;
    return std::nullopt;
  }
};

// H264 gives the H.264 decoder, which crops its pictures to width x height
// (the encoder works on even sizes); Unspecified the passthrough decoder;
// Vp9 and Av1 are not built and fall back to passthrough with a warning. A
// number outside the enumeration is treated as H264.
Result<std::unique_ptr<VideoDecoder>> new_decoder(Codec codec, std::uint32_t width, std::uint32_t height);

}  // namespace zelk::codec
