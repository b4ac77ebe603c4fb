/*
 * Counts relay sessions in all and per device taking part. reserve() checks the relay's total and
 * then every device before it counts anything, so a refusal leaves all counts as they were.
 * release() undoes those counts and drops a device's entry once its count reaches zero.
 */
#include "relay_slots.hpp"

namespace zelk::rendezvous {
namespace {

// A device in a session with itself counts once.
template <class F>
void each_device(const RelayParties& parties, F&& f) {
  f(parties.viewer);
  // When viewer and host are the same device it is visited once, so a session with itself adds 1
  // to that device's count, not 2.
  if (parties.host != parties.viewer) f(parties.host);
}

}  // namespace

bool RelaySlots::reserve(const RelayParties& parties) {
  if (in_use_ >= total_) return false;
  bool room = true;
  each_device(parties, [&](const std::string& device) {
    auto it = by_device_.find(device);
    if (it != by_device_.end() && it->second >= per_device_) room = false;
  });
  if (!room) return false;
  ++in_use_;
  each_device(parties, [&](const std::string& device) { ++by_device_[device]; });
  return true;
}

void RelaySlots::release(const RelayParties& parties) {
  if (in_use_ > 0) --in_use_;
  each_device(parties, [&](const std::string& device) {
    auto it = by_device_.find(device);
    if (it == by_device_.end()) return;
    if (--it->second == 0) by_device_.erase(it);
  });
}

}  // namespace zelk::rendezvous
