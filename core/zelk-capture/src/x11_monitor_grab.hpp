#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "x11_damage_watch.hpp"
#include "x11_shm_segment.hpp"
#include "zelk/capture/capture_source.hpp"

namespace zelk::capture::x11 {

// Copies X's BGRX rows into a tightly packed Bgra8 picture with opaque alpha;
// the layout alone when `src` is null.
CapturedFrame to_frame(const std::uint8_t* src, const Monitor& m, std::vector<std::uint8_t> storage = {});

// One captured monitor: the rectangle its index was bound to when the grab
// was made, the segment its pictures arrive in and the last picture. With a
// segment the last picture stays in it until the next grab, so it is copied
// out only when asked for, not with every frame.
struct MonitorGrab {
  Monitor monitor;
  std::unique_ptr<ShmSegment> shm;  // none: plain GetImage
  bool shm_holds_last = false;
  std::optional<CapturedFrame> last_frame;  // plain GetImage, or carried over from an earlier grab
  std::unique_ptr<DamageWatch> damage;      // none: every picture counts as changed throughout
  bool read_once = false;                   // a picture was read from the server through this grab

  std::optional<CapturedFrame> last_picture() {
    if (shm && shm_holds_last) return to_frame(shm->data(), monitor);
    return std::move(last_frame);
  }
  // A copy of the last picture read, keeping it for later.
  std::optional<CapturedFrame> copy_of_last(std::vector<std::uint8_t> storage) const {
    if (shm && shm_holds_last) return to_frame(shm->data(), monitor, std::move(storage));
    return last_frame;
  }
};

}  // namespace zelk::capture::x11
