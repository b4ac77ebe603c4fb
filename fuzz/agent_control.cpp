// The agent-control messages as either side reads them: [0 request / 1 reply]
// then the text. Any text gives a message or one error with its position, and
// what was read is written in a form that reads back as the same message.

#include <string_view>

#include "fuzz_target.hpp"
#include "zelk/control/messages.hpp"

namespace {

template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto message = read(text);
  if (!message) {
    ZELK_FUZZ_CHECK(message.error().message().find(" at line ") != std::string::npos);
    return;
  }
  auto written = write(*message);
  auto reread = read(written);
  ZELK_FUZZ_CHECK(reread.has_value());
  ZELK_FUZZ_CHECK(*reread == *message);
  ZELK_FUZZ_CHECK(write(*reread) == written);
}

}  // namespace

ZELK_FUZZ_TARGET(agent_control) {
  using namespace zelk::control;
  zelk::fuzz::Reader in(data);
  const bool reply = in.u8() & 1;
  auto rest = in.rest();
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (reply) {
    round_trip(text, read_reply, write_reply);
  } else {
    round_trip(text, read_request, write_request);
  }
}
