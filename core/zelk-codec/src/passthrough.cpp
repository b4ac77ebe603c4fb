/*
 * Implements the uncompressed codec: encode puts a 12-byte header (magic, then width and height as
 * little-endian u32) in front of the frame's bytes. decode goes through view_raw, which checks the
 * header and the payload length and returns a span over the pixels where they lie.
 * raw_payload_header builds the same header that encode uses. Nothing changes after construction,
 * and the stored size only gates encoding.
 */
#include "passthrough.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "zelk/codec/codec_error.hpp"

namespace zelk::codec {
namespace {

// Compared byte for byte, so a payload starting "zkp0" or "ZKP1" is refused.
constexpr std::array<std::uint8_t, 4> kMagic{'Z', 'K', 'P', '0'};

void put_u32le(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32le(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{in[i]} << (8 * i);
  return v;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> RawPassthroughCodec::raw_payload_header(
    const capture::CapturedFrame& frame) const {
  // A size mismatch gives nullopt; encode turns it into a size_mismatch error naming both sizes.
  if (frame.width != width_ || frame.height != height_) return std::nullopt;
  std::vector<std::uint8_t> header(kHeaderSize);
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  put_u32le(header.data() + 4, frame.width);
  put_u32le(header.data() + 8, frame.height);
  return header;
}

Result<EncodedFrame> RawPassthroughCodec::encode(const capture::CapturedFrame& frame, bool /*force_keyframe*/) {
  auto header = raw_payload_header(frame);
  if (!header) return fail(CodecError::size_mismatch(frame.width, frame.height, width_, height_));
  EncodedFrame out{std::move(*header), true};
  out.data.reserve(kHeaderSize + frame.data.size());
  out.data.insert(out.data.end(), frame.data.begin(), frame.data.end());
  return out;
}

std::optional<Result<RawPicture>> RawPassthroughCodec::view_raw(std::span<const std::uint8_t> data) const {
  // The length is checked first, so std::equal never reads past a span shorter than the header.
  if (data.size() < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), data.begin())) {
    return fail(CodecError::malformed("bad magic or short header"));
  }
  const std::uint32_t width = get_u32le(data.data() + 4);
  const std::uint32_t height = get_u32le(data.data() + 8);
  const auto pixels = data.subspan(kHeaderSize);
  // width * height fits 64 bits; * 4 might not, so compare against the
  // payload divided instead. A width whose rows would not fit a 32-bit
  // stride cannot describe a frame either.
  const std::uint64_t count = std::uint64_t{width} * height;
  // With 32-bit arithmetic, a 2^30 x 1 header would need 2^32 bytes, which wraps to 0 and would
  // match an empty payload; count != 2^30 avoids that. The width limit keeps width * 4 in decode
  // within 32 bits.
  if (pixels.size() % 4 != 0 || count != pixels.size() / 4 || width > UINT32_MAX / 4) {
    return fail(CodecError::malformed("payload size mismatch"));
  }
  return RawPicture{pixels, width, height};
}

Result<capture::CapturedFrame> RawPassthroughCodec::decode(std::span<const std::uint8_t> data) {
  // view_raw here always returns an engaged optional, holding either the picture or the error.
  auto picture = *view_raw(data);
  if (!picture) return std::unexpected(picture.error());
  // Copies the pixels out of the payload; the stride is exactly width * 4, with no padding.
  return capture::CapturedFrame{
      .data = std::vector<std::uint8_t>(picture->bgra.begin(), picture->bgra.end()),
      .width = picture->width,
      .height = picture->height,
      .stride = picture->width * 4,
      .monitor = 0,
      .format = capture::PixelFormat::Bgra8,
  };
}

}  // namespace zelk::codec
