/*
 * Runs queued jobs one per posted handler, each pass posting the next; `scheduled_` keeps at most
 * one handler pending.
 */
#include "slow_lane.hpp"

#include <asio/post.hpp>

namespace zelk::rendezvous {

void SlowLane::schedule() {
  if (scheduled_ || jobs_.empty()) return;
  scheduled_ = true;
  asio::post(ex_, [this] {
    scheduled_ = false;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    job();
    schedule();
  });
}

}  // namespace zelk::rendezvous
