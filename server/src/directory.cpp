/*
 * Each Directory method holds mu_ for its whole call. add overwrites an entry with the same ID and
 * returns the old session so the caller can close it. remove only erases when the session pointer
 * still matches, so a late removal from a replaced session leaves the newer entry alone.
 */
#include "directory.hpp"

namespace zelk::rendezvous {

std::shared_ptr<ClientSession> Directory::add(Presence presence) {
  std::lock_guard lock(mu_);
  std::shared_ptr<ClientSession> replaced;
  auto it = by_id_.find(presence.device_id);
  if (it != by_id_.end()) {
    // The same session registering again returns null, so there is nothing to close.
    if (it->second.session != presence.session) replaced = std::move(it->second.session);
    it->second = std::move(presence);
  } else {
    // The key is copied before presence is moved, so it does not depend on which emplace argument
    // is consumed first.
    std::string id = presence.device_id;
    by_id_.emplace(std::move(id), std::move(presence));
  }
  return replaced;
}

void Directory::remove(const std::string& device_id, const ClientSession* session) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(device_id);
  if (it != by_id_.end() && it->second.session.get() == session) by_id_.erase(it);
}

// Returns a copy; its shared_ptr keeps the session object alive even after the entry is removed.
std::optional<Presence> Directory::find(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(device_id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::size_t Directory::size() const {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

// A snapshot taken under the lock, so the caller can close sessions without holding mu_.
std::vector<std::shared_ptr<ClientSession>> Directory::sessions() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ClientSession>> out;
  out.reserve(by_id_.size());
  for (const auto& [id, p] : by_id_) out.push_back(p.session);
  return out;
}

}  // namespace zelk::rendezvous
