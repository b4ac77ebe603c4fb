#include "relay_room.hpp"

namespace zelk::rendezvous {
namespace {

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

std::vector<std::string> RelayRoom::charged(const RelayParties& parties, const Legs& legs) {
  auto has_a_leg = [&](const std::string& network) {
    return network.empty() || network == legs.first || network == legs.second;
  };
  std::vector<std::string> devices;
  if (has_a_leg(parties.viewer_network)) devices.push_back(parties.viewer);
  // A device in a session with itself counts once.
  if (parties.host != parties.viewer && has_a_leg(parties.host_network)) devices.push_back(parties.host);
  return devices;
}

bool RelayRoom::can_join(const RelayParties& parties, const Legs& legs) const {
  for (const auto& device : charged(parties, legs)) {
    if (device_full(device)) return false;
  }
  return true;
}

void RelayRoom::join(const RelayParties& parties, const Legs& legs) {
  take_back(by_network_, legs.first);
  for (const auto& device : charged(parties, legs)) ++by_device_[device];
}

void RelayRoom::end(const RelayParties& parties, const Legs& legs) {
  if (in_use_ > 0) --in_use_;
  for (const auto& device : charged(parties, legs)) take_back(by_device_, device);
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
