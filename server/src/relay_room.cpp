#include "relay_room.hpp"

namespace zelk::rendezvous {
namespace {

// A device in a session with itself counts once.
template <class F>
void each_device(const RelayParties& parties, F&& f) {
  f(parties.viewer);
  if (parties.host != parties.viewer) f(parties.host);
}

void take_back(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

}  // namespace

bool RelayRoom::can_wait(const std::string& network) const {
  return in_use_ < sessions_ && waiting(network) < waiting_per_network_;
}

void RelayRoom::wait(const std::string& network) {
  ++in_use_;
  ++by_network_[network];
}

void RelayRoom::stop_waiting(const std::string& network) {
  if (in_use_ > 0) --in_use_;
  take_back(by_network_, network);
}

bool RelayRoom::can_join(const RelayParties& parties) const {
  bool room = true;
  each_device(parties, [&](const std::string& device) { room = room && !device_full(device); });
  return room;
}

void RelayRoom::join(const std::string& network, const RelayParties& parties) {
  take_back(by_network_, network);
  each_device(parties, [&](const std::string& device) { ++by_device_[device]; });
}

void RelayRoom::end(const RelayParties& parties) {
  if (in_use_ > 0) --in_use_;
  each_device(parties, [&](const std::string& device) { take_back(by_device_, device); });
}

std::size_t RelayRoom::waiting(const std::string& network) const {
  auto it = by_network_.find(network);
  return it == by_network_.end() ? 0 : it->second;
}

bool RelayRoom::device_full(const std::string& device) const {
  auto it = by_device_.find(device);
  return it != by_device_.end() && it->second >= per_device_;
}

}  // namespace zelk::rendezvous
