#pragma once
// The relay's room: how many sessions it runs (a first leg waiting for its
// partner, or two legs spliced), in all and per device taking part, and how
// many legs from one network wait for their partner.
//
// A session counts against the relay's total from its first leg on: what a
// waiting leg can make the relay hold is bounded by that leg's window, and a
// spliced session by its two legs' windows, so the total bounds the relay's
// memory. A device's own limit counts only spliced sessions with a leg of its
// own in them (a leg from the network the device reached the server from; a
// device whose network is unknown is always counted): a leg waiting for its
// partner is not yet a session, and the relay cannot tell which of the two
// devices dialed it, so charging both would let the legs of viewers waiting
// for a host, or of devices that only asked for it, use up that host's room;
// and a device that dials both legs of its own sessions with a host spends
// its own room, not the host's. Waiting legs are held to a bound per network
// (an IPv4 address or an IPv6 /64) instead, which one network cannot exceed
// however many devices or requests it has, so it cannot keep out the legs of
// another.
//
// THREADING: used on the relay thread only.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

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
  // The networks of a session's two legs: the one that waited, and its partner.
  struct Legs {
    std::string first;
    std::string second;
  };
  // Whether the partner may join the leg waiting for it: each device with a
  // leg in the session is below its limit.
  bool can_join(const RelayParties& parties, const Legs& legs) const;
  // The partner came (after can_join()): the first leg's waiting place comes
  // back, and the session takes a place of each device with a leg in it.
  void join(const RelayParties& parties, const Legs& legs);
  // A spliced session ended: its places come back.
  void end(const RelayParties& parties, const Legs& legs);

  // Sessions waiting or spliced.
  std::size_t in_use() const { return in_use_; }
  std::size_t waiting(const std::string& network) const;
  bool device_full(const std::string& device) const;

 private:
  // The devices a spliced session counts against (one or two).
  static std::vector<std::string> charged(const RelayParties& parties, const Legs& legs);

  std::size_t sessions_;
  std::size_t per_device_;
  std::size_t waiting_per_network_;
  std::size_t in_use_ = 0;
  std::unordered_map<std::string, std::size_t> by_device_;
  std::unordered_map<std::string, std::size_t> by_network_;
};

}  // namespace zelk::rendezvous
