// H.264 access units as the viewer's decoder takes them, one after another,
// and the conversion of every picture it hands out. As in the viewer, a
// decoder lives on from frame to frame (here from input to input: making one
// costs more than decoding), one per crop size the VideoFrame announced.

#include <map>
#include <memory>
#include <utility>

#include "fuzz_target.hpp"
#include "zelk/codec/video_decoder.hpp"
#include "viewer/video_pixels.hpp"

namespace {

using namespace zelk;

// The crop sizes of real frames: none, odd sizes cut from even ones, a picture's own size.
constexpr std::pair<std::uint32_t, std::uint32_t> kCrops[] = {{0, 0}, {15, 15}, {16, 16}, {47, 31}};

codec::VideoDecoder& decoder(std::uint8_t crop) {
  static std::map<std::uint8_t, std::unique_ptr<codec::VideoDecoder>> made;
  auto& slot = made[crop];
  if (!slot) {
    auto [w, h] = kCrops[crop];
    auto d = codec::new_decoder(codec::Codec::H264, w, h);
    ZELK_FUZZ_CHECK(d.has_value());
    slot = std::move(*d);
  }
  return *slot;
}

}  // namespace

ZELK_FUZZ_TARGET(h264) {
  fuzz::Reader r(data);
  const std::uint8_t crop = r.u8() % std::size(kCrops);
  const auto [crop_width, crop_height] = kCrops[crop];
  codec::VideoDecoder& dec = decoder(crop);
  while (!r.empty()) {
    auto picture = dec.decode(r.piece());
    if (!picture) continue;
    ZELK_FUZZ_CHECK(picture->width > 0 && picture->height > 0);
    ZELK_FUZZ_CHECK(picture->data.size() == std::uint64_t{picture->width} * 4 * picture->height);
    if (crop_width) ZELK_FUZZ_CHECK(picture->width <= crop_width);
    if (crop_height) ZELK_FUZZ_CHECK(picture->height <= crop_height);
    auto pixels = core::nv12_to_pixels(*picture);
    ZELK_FUZZ_CHECK(pixels && pixels->rgba.size() == picture->data.size());
  }
}
