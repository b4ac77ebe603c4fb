/*
 * One acknowledgement stores its round trip in a four-slot ring. The queue delay is the smallest
 * recent sample minus the path minimum. The window then moves by the acked bytes, scaled by how
 * far that delay is below or above the target.
 */
#include "delay_window.hpp"

#include <algorithm>

namespace zelk::net {

void DelayWindow::on_acked(std::uint64_t acked, std::chrono::nanoseconds latest_rtt, std::chrono::nanoseconds min_rtt) {
  // An empty acknowledgement or a non-positive sample is ignored, and nothing is recorded.
  if (acked == 0 || latest_rtt.count() <= 0) return;
  recent_[next_] = latest_rtt;
  next_ = (next_ + 1) % recent_.size();
  samples_ = std::min(samples_ + 1, recent_.size());
  const auto current = *std::min_element(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(samples_));
  // For example, current 6 ms and min 1 ms give queued 5 ms; off = (4−5)/4 = −0.25, so acking 1200
  // bytes removes 300.
  const auto queued = std::max(current - std::min(min_rtt, current), std::chrono::nanoseconds::zero());
  const double target = static_cast<double>(std::chrono::nanoseconds(kTarget).count());
  // +1 with no queue, 0 at the target, -1 at twice the target and beyond.
  const double off = std::clamp((target - static_cast<double>(queued.count())) / target, -1.0, 1.0);
  const double moved = static_cast<double>(bytes_) + off * static_cast<double>(acked);
  bytes_ = static_cast<std::uint64_t>(std::clamp(moved, static_cast<double>(kFloor), static_cast<double>(kCeiling)));
}

}  // namespace zelk::net
