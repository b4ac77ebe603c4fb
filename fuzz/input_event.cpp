// Input events as the host turns them into desktop actions: a pointer lands
// inside the picture's place on the desktop (or the event is refused), a
// wheel or key is either something to inject or nothing, never undefined
// arithmetic on the viewer's numbers.

#include "fuzz_target.hpp"
#include "input_command.hpp"
#include "zelk/wire/control_msg.hpp"

namespace {

using namespace zelk;

// The desktop position of the picture's last pixel in one direction, saturated as the host does.
std::int64_t last_pixel(std::int32_t origin, std::uint32_t size) {
  const std::int64_t last = std::int64_t{origin} + (size == 0 ? 0 : size - 1);
  return std::min<std::int64_t>(last, INT32_MAX);
}

void check_inside(std::int32_t x, std::int32_t y, const input::ScreenArea& area) {
  ZELK_FUZZ_CHECK(x >= area.x && x <= last_pixel(area.x, area.width));
  ZELK_FUZZ_CHECK(y >= area.y && y <= last_pixel(area.y, area.height));
}

}  // namespace

ZELK_FUZZ_TARGET(input_event) {
  fuzz::Reader r(data);
  input::ScreenArea area;
  area.x = static_cast<std::int32_t>(r.u32());
  area.y = static_cast<std::int32_t>(r.u32());
  area.width = r.u32();
  area.height = r.u32();
  auto msg = net::decode_control_msg(r.rest());
  if (!msg) return;
  auto* event = std::get_if<net::InputEvent>(&msg->body);
  if (!event) return;
  auto command = input::to_command(*event, area);
  if (!command || !*command) return;
  if (auto* move = std::get_if<input::MoveCommand>(&**command)) check_inside(move->x, move->y, area);
  if (auto* button = std::get_if<input::ButtonCommand>(&**command)) check_inside(button->x, button->y, area);
  if (auto* wheel = std::get_if<input::WheelCommand>(&**command)) ZELK_FUZZ_CHECK(wheel->vertical || wheel->horizontal);
}
