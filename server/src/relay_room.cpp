/*
 * Counts the relay's places in places_, with indexes kept in step: waiting legs per network and
 * per holder, spliced sessions per device, and fullness_ ranking holders. wait() adds a waiting
 * place, join() swaps it for a fresh spliced one, and release() undoes either. Any change to a
 * holder's set must sit between unrank() and rank().
 */
#include "relay_room.hpp"

#include <limits>

namespace zelk::rendezvous {
namespace {

void take_back(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

template <typename Map>
void forget(Map& sets, const std::string& key, RelayRoom::Place place) {
  auto it = sets.find(key);
  if (it == sets.end()) return;
  it->second.erase(place);
  // Empty sets are erased, so every set left in by_holder_ has a first element for unrank() and
  // rank() to dereference.
  if (it->second.empty()) sets.erase(it);
}

}  // namespace

void RelayRoom::unrank(const std::string& holder) {
  auto it = by_holder_.find(holder);
  if (it == by_holder_.end()) return;
  // This runs before the set changes, so the key matches the one rank() built. Subtracting from
  // the maximum ranks an older leg higher at equal counts: with 2 legs each, oldest places 3 and 5
  // key as (2, max-3) and (2, max-5), so the first sorts last, where make_way() looks.
  fullness_.erase({it->second.size(), std::numeric_limits<Place>::max() - *it->second.begin(), holder});
}

void RelayRoom::rank(const std::string& holder) {
  auto it = by_holder_.find(holder);
  if (it == by_holder_.end()) return;
  fullness_.emplace(it->second.size(), std::numeric_limits<Place>::max() - *it->second.begin(), holder);
}

std::optional<RelayRoom::Place> RelayRoom::wait(const std::string& network, const std::string& holder) {
  if (places_.size() >= sessions_ || waiting(network) >= waiting_per_network_) return std::nullopt;
  // Places only grow, so each ordered set lists its longest-waiting leg first.
  const Place place = next_++;
  places_.emplace(place, Held{false, network, holder, {}});
  by_network_[network].insert(place);
  unrank(holder);
  by_holder_[holder].insert(place);
  rank(holder);
  return place;
}

std::optional<RelayRoom::Place> RelayRoom::make_way(const std::string& network, const std::string& holder) const {
  // This only names a leg; the caller must release() it and then call wait() again.
  if (places_.size() < sessions_ || waiting(network) >= waiting_per_network_ || fullness_.empty()) {
    return std::nullopt;
  }
  const auto own = by_holder_.find(holder);
  const std::size_t own_with_newcomer = (own == by_holder_.end() ? 0 : own->second.size()) + 1;
  const auto& [most, unused, fullest] = *fullness_.rbegin();
  // Example: the fullest holder has 3 legs waiting. A newcomer whose holder has 1 counts 2, so the
  // fullest holder's oldest leg goes; with 2 it ties at 3, and its own oldest goes. If its own
  // holder is the fullest, own+1 exceeds most, so the last line always names another holder's leg.
  if (own_with_newcomer >= most) {
    // Its own holder weighs as much as any: the newcomer waits in place of
    // its own longest-waiting leg, if it has one.
    if (own == by_holder_.end()) return std::nullopt;
    return *own->second.begin();
  }
  return *by_holder_.at(fullest).begin();
}

std::vector<std::string> RelayRoom::charged(const RelayParties& parties, const Legs& legs) {
  std::vector<std::string> devices{parties.viewer};
  // A device in a session with itself counts once.
  const bool host_has_a_leg = parties.host_network.empty() || parties.host_network == legs.first ||
                              parties.host_network == legs.second;
  // Legs from net-v and net-v with host_network net-h charge only the viewer; an empty
  // host_network charges the host too.
  if (parties.host != parties.viewer && host_has_a_leg) devices.push_back(parties.host);
  return devices;
}

bool RelayRoom::can_join(const RelayParties& parties, const Legs& legs) const {
  for (const auto& device : charged(parties, legs)) {
    if (device_full(device)) return false;
  }
  return true;
}

std::optional<RelayRoom::Place> RelayRoom::join(Place waiting, const RelayParties& parties, const Legs& legs) {
  auto it = places_.find(waiting);
  if (it == places_.end() || it->second.spliced) return std::nullopt;
  stop_waiting(waiting, it->second);
  places_.erase(it);
  // A fresh place makes a late release() of the old waiting place return false rather than free
  // the session; device limits are not rechecked here.
  const Place place = next_++;
  Held& session = places_[place];
  session.spliced = true;
  session.devices = charged(parties, legs);
  for (const auto& device : session.devices) ++by_device_[device];
  return place;
}

bool RelayRoom::release(Place place) {
  auto it = places_.find(place);
  if (it == places_.end()) return false;
  stop_waiting(place, it->second);
  for (const auto& device : it->second.devices) take_back(by_device_, device);
  places_.erase(it);
  return true;
}

void RelayRoom::stop_waiting(Place place, const Held& held) {
  if (!held.spliced) {
    forget(by_network_, held.network, place);
    unrank(held.holder);
    forget(by_holder_, held.holder, place);
    rank(held.holder);
  }
}

std::size_t RelayRoom::waiting(const std::string& network) const {
  auto it = by_network_.find(network);
  return it == by_network_.end() ? 0 : it->second.size();
}

std::vector<RelayRoom::Place> RelayRoom::waiting_from(const std::string& network) const {
  auto it = by_network_.find(network);
  if (it == by_network_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool RelayRoom::device_full(const std::string& device) const {
  auto it = by_device_.find(device);
  return it != by_device_.end() && it->second >= per_device_;
}

}  // namespace zelk::rendezvous
