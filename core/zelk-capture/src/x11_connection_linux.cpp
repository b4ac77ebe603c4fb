/*
 * Opens and describes one X connection. open() connects, selects the screen named by the display,
 * rejects screens whose pixels are not 32-bit BGRX in memory, and probes RandR, MIT-SHM and Damage
 * once. monitors() turns active RandR 1.5 monitors, or the whole root window when RandR yields
 * none, into Monitor rectangles clipped to the screen and indexed by list position. When open
 * fails, the partly built Connection is destroyed on return, and its destructor disconnects.
 */
#include "x11_connection.hpp"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace zelk::capture::x11 {

Result<std::unique_ptr<Connection>> Connection::open(const std::string& display) {
  auto conn = std::unique_ptr<Connection>(new Connection);
  int screen_number = 0;
  // An empty display name passes nullptr, so xcb reads the DISPLAY environment variable;
  // screen_number receives the screen the name selects.
  conn->c_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  if (xcb_connection_has_error(conn->c_)) {
    // The message names the display that was tried, taken from DISPLAY when no name was given.
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    return std::unexpected(unavailable(fmt::format("cannot open X display \"{}\"", name ? name : "")));
  }
  const xcb_setup_t* setup = xcb_get_setup(conn->c_);
  auto it = xcb_setup_roots_iterator(setup);
  // Steps to the selected screen; a screen number past the last screen leaves rem at 0.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::unexpected(unavailable("X display has no screen"));
  const xcb_screen_t* screen = it.data;
  conn->root_ = screen->root;
  conn->root_width_ = screen->width_in_pixels;
  conn->root_height_ = screen->height_in_pixels;
  // Frames are built straight from the server's image bytes, so only the BGRX layout is accepted.
  if (auto err = conn->check_pixel_format(setup, screen)) return std::unexpected(*err);
  conn->query_extensions();
  return conn;
}

Result<std::vector<Monitor>> Connection::monitors() {
  std::vector<Monitor> list;
  if (randr_monitors_) {
    // The final 1 asks RandR for active monitors only.
    auto cookie = xcb_randr_get_monitors(c_, root_, 1);
    XcbPtr<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(c_, cookie, nullptr));
    // A missing reply on a live connection falls through to the whole-screen fallback; only a
    // broken connection is an error.
    if (!reply) {
      if (broken()) return std::unexpected(unavailable("X connection lost"));
    } else {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        add_clipped(list, it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0);
      }
    }
  }
  // This also covers a RandR list whose rectangles were all empty or off-screen, since add_clipped
  // skipped them.
  if (list.empty()) add_clipped(list, 0, 0, root_width_, root_height_, true);
  bool any_primary = false;
  for (const auto& m : list) any_primary |= m.primary;
  // With no primary named, each monitor at the origin becomes primary; for example, screens at 0,0
  // and 1920,0 make the first one primary.
  if (!any_primary) {
    for (auto& m : list) m.primary = m.x == 0 && m.y == 0;
  }
  return list;
}

std::optional<Error> Connection::check_pixel_format(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  std::uint8_t bpp = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    // Finds the bits per pixel used for the root depth; the last matching format wins.
    if (f.data->depth == screen->root_depth) bpp = f.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = nullptr;
  // Stops after the depth that holds the root visual.
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && !visual; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) visual = v.data;
    }
  }
  // With 32 bits, red in 0xff0000, green in 0xff00, blue in 0xff and least-significant byte first,
  // each pixel sits in memory as blue, green, red, then an unused byte.
  const bool bgrx = bpp == 32 && visual != nullptr && visual->red_mask == 0xff0000 &&
                    visual->green_mask == 0xff00 && visual->blue_mask == 0xff &&
                    setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  if (!bgrx) {
    return unavailable(
        fmt::format("unsupported screen format: depth {}, {} bits per pixel", screen->root_depth, bpp));
  }
  return std::nullopt;
}

void Connection::query_extensions() {
  if (const auto* ext = xcb_get_extension_data(c_, &xcb_randr_id); ext && ext->present) {
    // GetMonitors needs RandR 1.5; version 1.4 or older leaves randr_monitors_ false, so
    // monitors() uses the whole screen.
    auto cookie = xcb_randr_query_version(c_, 1, 5);
    XcbPtr<xcb_randr_query_version_reply_t> v(xcb_randr_query_version_reply(c_, cookie, nullptr));
    if (v) {
      randr_monitors_ = v->major_version > 1 || v->minor_version >= 5;
    }
  }
  if (const auto* ext = xcb_get_extension_data(c_, &xcb_shm_id); ext && ext->present) {
    XcbPtr<xcb_shm_query_version_reply_t> v(
        xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
    // Any version reply turns MIT-SHM on; whether a segment can really be attached is found out
    // for each grab.
    shm_ = v != nullptr;
  }
  // Damage hands over its regions as XFixes regions; both want their
  // version asked before use.
  const auto* damage = xcb_get_extension_data(c_, &xcb_damage_id);
  const auto* xfixes = xcb_get_extension_data(c_, &xcb_xfixes_id);
  if (damage && damage->present && xfixes && xfixes->present) {
    XcbPtr<xcb_xfixes_query_version_reply_t> fv(
        xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 2, 0), nullptr));
    XcbPtr<xcb_damage_query_version_reply_t> dv(
        xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
    // Damage stays off unless both replies arrived and XFixes is version 2 or later.
    damage_ = fv && dv && fv->major_version >= 2;
  }
}

void Connection::add_clipped(std::vector<Monitor>& list, std::int32_t x, std::int32_t y, std::uint32_t w,
                             std::uint32_t h, bool primary) const {
  // Computed in 64 bits so x + w cannot overflow. For example, a 1920-wide monitor at x = -100 on
  // a 3840-wide screen clips to left 0, right 1820, width 1820.
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{x} + w, root_width_);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{y} + h, root_height_);
  // Empty or wholly off-screen rectangles are skipped.
  if (right <= left || bottom <= top) return;
  // The index is the list position, so indexes stay dense even when rectangles are skipped.
  list.push_back(Monitor{static_cast<std::uint32_t>(list.size()), static_cast<std::uint32_t>(right - left),
                         static_cast<std::uint32_t>(bottom - top), primary, static_cast<std::int32_t>(left),
                         static_cast<std::int32_t>(top)});
}

}  // namespace zelk::capture::x11
