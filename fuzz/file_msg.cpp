// File-transfer messages of sealed frames of type 3.

#include "fuzz_target.hpp"
#include "message_round_trip.hpp"
#include "zelk/wire/session_msg.hpp"

ZELK_FUZZ_TARGET(file_msg) {
  zelk::fuzz::check_round_trip<zelk::net::FileMsg>(data, zelk::net::decode_file_msg, zelk::net::encode_file_msg);
}
