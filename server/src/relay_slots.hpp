#pragma once
// The relay's room for sessions: how many run (a leg held for its partner, or
// two legs spliced), in all and per device taking part, against their limits.
// What a session holds in the relay is bounded by the relay legs' windows, so
// these two numbers bound the relay's memory, also against one device that
// makes sessions with itself.
//
// THREADING: used on the relay thread only.

#include <cstddef>
#include <string>
#include <unordered_map>

#include "relay_offers.hpp"

namespace zelk::rendezvous {

class RelaySlots {
 public:
  RelaySlots(std::size_t total, std::size_t per_device) : total_(total), per_device_(per_device) {}

  // Takes a slot for a session of these devices; false (and nothing taken)
  // when the relay or one of them is at its limit.
  bool reserve(const RelayParties& parties);
  // Gives back a slot reserve() took.
  void release(const RelayParties& parties);
  std::size_t in_use() const { return in_use_; }

 private:
  std::size_t total_;
  std::size_t per_device_;
  std::size_t in_use_ = 0;
  std::unordered_map<std::string, std::size_t> by_device_;
};

}  // namespace zelk::rendezvous
