// The viewer's conversion of a decoded picture to RGBA, with the geometry a
// decoder fed from the network may hand it: any width, height, stride and
// format tag over a buffer of any length. It reads only inside the buffer,
// and what it makes has exactly width x height pixels.

#include "fuzz_target.hpp"
#include "viewer/video_pixels.hpp"

ZELK_FUZZ_TARGET(decoded_picture) {
  using namespace zelk;
  fuzz::Reader r(data);
  capture::CapturedFrame picture;
  picture.width = r.u32();
  picture.height = r.u32();
  picture.stride = r.u32();
  picture.format = static_cast<capture::PixelFormat>(r.u8() & 1);
  const auto bytes = r.rest();
  picture.data.assign(bytes.begin(), bytes.end());
  auto pixels = core::nv12_to_pixels(picture);
  if (!pixels) return;
  ZELK_FUZZ_CHECK(pixels->width == picture.width && pixels->height == picture.height);
  ZELK_FUZZ_CHECK(pixels->rgba.size() == std::uint64_t{picture.width} * picture.height * 4);
}
