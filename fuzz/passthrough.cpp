// Uncompressed video payloads as the viewer decodes and converts them: what
// decodes is a tightly packed picture whose every byte the viewer shows.

#include "fuzz_target.hpp"
#include "zelk/codec/video_decoder.hpp"
#include "viewer/video_pixels.hpp"

ZELK_FUZZ_TARGET(passthrough) {
  using namespace zelk;
  auto decoder = codec::new_decoder(codec::Codec::Unspecified, 0, 0);
  ZELK_FUZZ_CHECK(decoder.has_value());
  auto picture = (*decoder)->decode(data);
  if (!picture) return;
  ZELK_FUZZ_CHECK(picture->stride == picture->width * 4);
  ZELK_FUZZ_CHECK(picture->data.size() == std::uint64_t{picture->stride} * picture->height);
  auto pixels = core::nv12_to_pixels(*picture);
  ZELK_FUZZ_CHECK(pixels.has_value() == (picture->width > 0 && picture->height > 0));
  if (pixels) ZELK_FUZZ_CHECK(pixels->rgba.size() == picture->data.size());
}
