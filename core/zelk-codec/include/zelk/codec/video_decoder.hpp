#pragma once
// The viewer's video decoder: turns VideoFrame payloads back into tightly
// packed Bgra8 pictures (stride = width * 4, monitor 0). Implementations:
// H.264 through OpenH264, and the passthrough codec; `new_decoder` picks one.
//
// Threading: a decoder belongs to one task and is called by one caller at a
// time; `decode` does all its work on the calling thread.

#include <cstdint>
#include <memory>
#include <span>

#include "zelk/base/error.hpp"
#include "zelk/capture/captured_frame.hpp"
#include "zelk/codec/frame.hpp"

namespace zelk::codec {

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;

  // The codec of the payloads it accepts.
  virtual Codec codec() const = 0;

  // Decodes one payload. Payloads come from the network: anything malformed
  // is an error, never a crash. A failure leaves the decoder usable.
  virtual Result<capture::CapturedFrame> decode(std::span<const std::uint8_t> data) = 0;
};

// H264 gives the H.264 decoder, which crops its pictures to width x height
// (the encoder works on even sizes); Unspecified the passthrough decoder;
// Vp9 and Av1 are not built and fall back to passthrough with a warning. A
// number outside the enumeration is treated as H264.
Result<std::unique_ptr<VideoDecoder>> new_decoder(Codec codec, std::uint32_t width, std::uint32_t height);

}  // namespace zelk::codec
