#pragma once
// Turns a decoded picture into the pixels of a VideoFrame event: R, G, B, A,
// rows packed without padding.
//
// A Bgra8 picture (what every decoder of the system makes) has the first and
// third byte of each pixel exchanged. Any other format tag is read as
// two-plane NV12 (a full-resolution Y plane, then interleaved U, V pairs at
// half resolution, both with row pitch max(stride, width)) and converted with
// BT.601 limited-range factors in 32-bit floating point, alpha 255.
//
// The picture comes from a decoder fed by the network, so its geometry is
// checked before any byte is read: a zero width or height, or fewer bytes than
// the rows need, gives nothing.
//
// The pixels are written into a buffer of PixelBufferPool::shared(), where
// the consumer gives them back.
//
// THREADING: safe from any thread.

#include <optional>

#include "zelk/capture/captured_frame.hpp"
#include "zelk/codec/frame.hpp"
#include "zelk/codec/video_decoder.hpp"
#include "zelk/core/session_event.hpp"

namespace zelk::core {

std::optional<DecodedFrame> nv12_to_pixels(const capture::CapturedFrame& picture);

// The same for a Bgra8 picture seen inside a passthrough payload.
std::optional<DecodedFrame> bgra_to_pixels(const codec::RawPicture& picture);

}  // namespace zelk::core
