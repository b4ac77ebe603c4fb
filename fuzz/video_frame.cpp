// VideoFrame messages of the video streams; the appending encoder (used
// behind a sealed frame's type byte) must write what the plain one does.

#include "fuzz_target.hpp"
#include "message_round_trip.hpp"
#include "zelk/wire/session_msg.hpp"

ZELK_FUZZ_TARGET(video_frame) {
  using namespace zelk;
  fuzz::check_round_trip<net::VideoFrame>(data, net::decode_video_frame, net::encode_video_frame);
  if (auto frame = net::decode_video_frame(data)) {
    net::Bytes appended{0x04};
    net::append_video_frame(*frame, appended);
    const net::Bytes plain = net::encode_video_frame(*frame);
    ZELK_FUZZ_CHECK(appended.size() == plain.size() + 1);
    ZELK_FUZZ_CHECK(std::equal(plain.begin(), plain.end(), appended.begin() + 1));
  }
}
