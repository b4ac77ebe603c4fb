#pragma once
// The relay's room: how many sessions it runs (a first leg waiting for its
// partner, or two legs spliced), in all and per device taking part, and how
// many legs from one network wait for their partner.
//
// Every hold on the room is a Place, given back once: release() of a place
// that is gone already does nothing, and a session that is joined gets a
// new place, so however the ways a leg ends race (its partner comes, its
// wait ends, its client closes or goes silent, a probe finds it gone, a
// newcomer pushes it out, the server stops), the counts are exactly what
// the relay holds.
//
// A session counts against the relay's total from its first leg on: what a
// waiting leg can make the relay hold is bounded by that leg's window, and a
// spliced session by its two legs' windows, so the total bounds the relay's
// memory. A device's own limit counts only spliced sessions: a leg waiting
// for its partner is not yet a session, and the relay cannot tell which of
// the two devices dialed it, so charging both would let the legs of viewers
// waiting for a host, or of devices that only asked for it, use up that
// host's room. A spliced session always counts against the device that asked
// for it, whatever addresses its legs come from, and against the device it
// asked for only when a leg comes from the network that device reached the
// server from (or that network is unknown): a device that dials both legs of
// its own sessions with a host spends its own room, not the host's, and
// cannot escape its own by dialing from another address.
//
// Waiting legs are held to a bound per network (an IPv4 address or an IPv6
// /64), which one network cannot exceed however many devices or requests it
// has. When the relay is full, a newcomer takes the place of the
// longest-waiting leg of the holder (zelk::net::holder_key(): an IPv4
// address or an IPv6 /48) that holds the most waiting legs, counting the
// newcomer, and of its own holder on a tie: a handful of networks cannot
// keep every other out, and a newcomer makes another holder's leg give way
// only when that holder has more legs waiting than the newcomer's own
// (counting the newcomer), so a holder that floods the relay makes only its
// own legs give way. A holder may hold many networks (the /64s of an IPv6
// /48 weigh as one), so a newcomer from one of them can take the place of a
// leg from another of them. Each step costs a few map operations, whatever
// the relay holds.
//
// THREADING: used on the relay thread only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay_offers.hpp"

namespace zelk::rendezvous {

class RelayRoom {
 public:
  // One session's hold on the room; a later place was taken later.
  using Place = std::uint64_t;

  RelayRoom(std::size_t sessions, std::size_t per_device, std::size_t waiting_per_network)
      : sessions_(sessions), per_device_(per_device), waiting_per_network_(waiting_per_network) {}

  // A first leg from `network`, of `holder`, waits for its partner: it takes
  // a session's place and one of its network's waiting places, or nothing
  // (nullopt) when either is spent.
  std::optional<Place> wait(const std::string& network, const std::string& holder);
  // Whose place a first leg from `network`, of `holder`, takes when the
  // relay is full and its network has a waiting place left: the
  // longest-waiting leg of the fullest holder. nullopt when there is room,
  // the network's own places are spent, or no waiting leg should go.
  std::optional<Place> make_way(const std::string& network, const std::string& holder) const;

  // The networks of a session's two legs: the one that waited, and its partner.
  struct Legs {
    std::string first;
    std::string second;
  };
  // Whether the partner may join the leg waiting for it: every device the
  // session counts against is below its limit.
  bool can_join(const RelayParties& parties, const Legs& legs) const;
  // The partner came (after can_join()): the waiting place is given back,
  // and the session's new place holds its session place and its devices'
  // places. nullopt when `waiting` is gone already.
  std::optional<Place> join(Place waiting, const RelayParties& parties, const Legs& legs);
  // Gives back all that `place` holds: false when that was done already.
  bool release(Place place);

  // Sessions waiting or spliced.
  std::size_t in_use() const { return places_.size(); }
  std::size_t waiting(const std::string& network) const;
  // Every waiting leg from `network`, longest-waiting first.
  std::vector<Place> waiting_from(const std::string& network) const;
  bool device_full(const std::string& device) const;

 private:
  struct Held {
    bool spliced = false;
    // A waiting leg's network and holder.
    std::string network;
    std::string holder;
    // The devices a spliced session counts against.
    std::vector<std::string> devices;
  };
  static std::vector<std::string> charged(const RelayParties& parties, const Legs& legs);
  void stop_waiting(Place place, const Held& held);
  // Take a holder out of fullness_ before its waiting legs change, and put
  // it back after.
  void unrank(const std::string& holder);
  void rank(const std::string& holder);

  std::size_t sessions_;
  std::size_t per_device_;
  std::size_t waiting_per_network_;
  Place next_ = 1;
  std::unordered_map<Place, Held> places_;
  std::unordered_map<std::string, std::size_t> by_device_;
  std::unordered_map<std::string, std::set<Place>> by_network_;
  std::unordered_map<std::string, std::set<Place>> by_holder_;
  // Holders by how many legs they have waiting, and then by how long their
  // longest-waiting leg has waited (as its place's distance from the last
  // place there can be): the fullest last.
  std::set<std::tuple<std::size_t, Place, std::string>> fullness_;
};

}  // namespace zelk::rendezvous
