/*
 * Defines the members of DamageWatch. create makes an empty XFixes region and a Damage object on
 * the root window. take moves the gathered damage into that region, fetches its rectangles and
 * reduces them to one span of a monitor's rows. The destructor frees both server objects only
 * while the connection still works.
 */
#include "x11_damage_watch.hpp"

#include <algorithm>
#include <cstdint>

namespace zelk::capture::x11 {

std::unique_ptr<DamageWatch> DamageWatch::create(Connection& conn) {
  auto watch = std::unique_ptr<DamageWatch>(new DamageWatch);
  xcb_connection_t* c = conn.get();
  watch->conn_ = c;
  watch->region_ = xcb_generate_id(c);
  xcb_xfixes_create_region(c, watch->region_, 0, nullptr);
  watch->damage_ = xcb_generate_id(c);
  XcbPtr<xcb_generic_error_t> err(xcb_request_check(
      c, xcb_damage_create_checked(c, watch->damage_, conn.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
  // Clearing conn_ keeps the destructor from sending any request for objects that were not both
  // made.
  if (err || conn.broken()) {
    xcb_xfixes_destroy_region(c, watch->region_);
    watch->conn_ = nullptr;
    return nullptr;
  }
  return watch;
}

DamageWatch::~DamageWatch() {
  if (conn_ && !xcb_connection_has_error(conn_)) {
    xcb_damage_destroy(conn_, damage_);
    xcb_xfixes_destroy_region(conn_, region_);
    xcb_flush(conn_);
  }
}

std::optional<RowSpan> DamageWatch::take(const Monitor& m) {
  // With no repair region, the whole damage is copied into region_ and the damage is emptied.
  xcb_damage_subtract(conn_, damage_, XCB_NONE, region_);
  XcbPtr<xcb_xfixes_fetch_region_reply_t> reply(
      xcb_xfixes_fetch_region_reply(conn_, xcb_xfixes_fetch_region(conn_, region_), nullptr));
  // Drains every queued event, the Damage report among them, so none pile up on the connection.
  while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(conn_)}) {
  }
  if (!reply) return std::nullopt;
  RowSpan rows = kNoRows;
  const std::int64_t left = m.x, right = std::int64_t{m.x} + m.width;
  const std::int64_t top = m.y, bottom = std::int64_t{m.y} + m.height;
  for (auto it = xcb_xfixes_fetch_region_rectangles_iterator(reply.get()); it.rem > 0;
       xcb_rectangle_next(&it)) {
    const xcb_rectangle_t& r = *it.data;
    // Rows are clipped to the monitor and made relative to its top. For example, with m.y = 100,
    // m.height = 200 and r.y = 50, r.height = 100, the span is rows 0 to 50.
    const std::int64_t r_top = std::max<std::int64_t>(r.y, top);
    const std::int64_t r_bottom = std::min<std::int64_t>(std::int64_t{r.y} + r.height, bottom);
    if (std::int64_t{r.x} + r.width <= left || r.x >= right || r_bottom <= r_top) continue;
    rows = unite(rows, {static_cast<std::uint32_t>(r_top - top), static_cast<std::uint32_t>(r_bottom - top)});
  }
  return rows;
}

}  // namespace zelk::capture::x11
