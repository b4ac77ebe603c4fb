#pragma once

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <memory>
#include <optional>

#include "x11_connection.hpp"

namespace zelk::capture::x11 {

// The screen's damage since it was last taken, gathered by the server on the
// root window. Reports come as a single event when the damage stops being
// empty; they are only drained, the region is asked for with each picture.
class DamageWatch {
 public:
  static std::unique_ptr<DamageWatch> create(Connection& conn);

  ~DamageWatch();
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;

  // The rows of monitor `m` damaged since the last call, which empties the
  // damage; none when the server did not answer (the caller then finds the
  // connection broken). Taken before the picture is read, so a change landing
  // in between is in this picture and again in the next span.
  std::optional<RowSpan> take(const Monitor& m);

 private:
  DamageWatch() = default;
  xcb_connection_t* conn_ = nullptr;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
};

}  // namespace zelk::capture::x11
