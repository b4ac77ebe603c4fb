#pragma once
// The relay's room: how many sessions it runs (a first leg waiting for its
// partner, or two legs spliced), in all and per device taking part, and how
// many legs from one network wait for their partner.
//
// A session counts against the relay's total from its first leg on: what a
// waiting leg can make the relay hold is bounded by that leg's window, and a
// spliced session by its two legs' windows, so the total bounds the relay's
// memory. A device's own limit counts only spliced sessions: a leg waiting for
// its partner is not yet a session of its devices, and the relay cannot tell
// which of the two devices dialed it, so charging both would let the legs of
// viewers waiting for a host (or of devices that only asked for it) use up
// that host's room. Waiting legs are held to a bound per network (an IPv4
// address or an IPv6 /64) instead, which one network cannot exceed however
// many devices or requests it has, so it cannot keep out the legs of another.
//
// THREADING: used on the relay thread only.

#include <cstddef>
#include <string>
#include <unordered_map>

#include "relay_offers.hpp"

namespace zelk::rendezvous {

class RelayRoom {
 public:
  RelayRoom(std::size_t sessions, std::size_t per_device, std::size_t waiting_per_network)
      : sessions_(sessions), per_device_(per_device), waiting_per_network_(waiting_per_network) {}

  // Whether a first leg from `network` may wait for its partner: a session's
  // place in all and one of its network's waiting places are free.
  bool can_wait(const std::string& network) const;
  // Takes those places (after can_wait()).
  void wait(const std::string& network);
  // The waiting leg left without its partner: both places come back.
  void stop_waiting(const std::string& network);
  // Whether the partner of a leg waiting from `network` may join it: each of
  // the session's devices is below its limit.
  bool can_join(const RelayParties& parties) const;
  // The partner came (after can_join()): the waiting place comes back, and
  // the session takes a place for each of its devices.
  void join(const std::string& network, const RelayParties& parties);
  // A spliced session ended: its places come back.
  void end(const RelayParties& parties);

  // Sessions waiting or spliced.
  std::size_t in_use() const { return in_use_; }
  std::size_t waiting(const std::string& network) const;
  bool device_full(const std::string& device) const;

 private:
  std::size_t sessions_;
  std::size_t per_device_;
  std::size_t waiting_per_network_;
  std::size_t in_use_ = 0;
  std::unordered_map<std::string, std::size_t> by_device_;
  std::unordered_map<std::string, std::size_t> by_network_;
};

}  // namespace zelk::rendezvous
