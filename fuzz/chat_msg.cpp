// Chat messages of sealed frames of type 2.

#include "fuzz_target.hpp"
#include "message_round_trip.hpp"
#include "zelk/wire/session_msg.hpp"

ZELK_FUZZ_TARGET(chat_msg) {
  zelk::fuzz::check_round_trip<zelk::net::ChatMsg>(data, zelk::net::decode_chat_msg, zelk::net::encode_chat_msg);
}
