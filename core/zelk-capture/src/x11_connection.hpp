#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "x11_xcb.hpp"
#include "zelk/capture/capture_source.hpp"

namespace zelk::capture::x11 {

// One connection to the display and what the thread learnt about it.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::string& display);

  ~Connection() { xcb_disconnect(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }
  bool has_shm() const { return shm_; }
  bool has_damage() const { return damage_; }

  // Monitors from RandR (1.5 and later), else the whole screen as one.
  // Rectangles are clipped to the screen; primary is RandR's primary, or the
  // monitor at the screen's origin when RandR names none.
  Result<std::vector<Monitor>> monitors();

 private:
  Connection() = default;
  std::optional<Error> check_pixel_format(const xcb_setup_t* setup, const xcb_screen_t* screen);
  void query_extensions();
  void add_clipped(std::vector<Monitor>& list, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                   bool primary) const;

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::uint32_t root_width_ = 0;
  std::uint32_t root_height_ = 0;
  bool randr_monitors_ = false;
  bool shm_ = false;
  bool damage_ = false;
};

}  // namespace zelk::capture::x11
