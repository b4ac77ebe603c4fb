// Control-stream messages (handshake and session): decoding, and the debug
// forms that log lines take of input events.

#include "fuzz_target.hpp"
#include "message_round_trip.hpp"
#include "zelk/wire/control_msg.hpp"

ZELK_FUZZ_TARGET(control_msg) {
  using namespace zelk;
  fuzz::check_round_trip<net::ControlMsg>(data, net::decode_control_msg, net::encode_control_msg);
  if (auto msg = net::decode_control_msg(data)) {
    if (auto* input = std::get_if<net::InputEvent>(&msg->body)) ZELK_FUZZ_CHECK(!net::debug_string(*input).empty());
  }
}
