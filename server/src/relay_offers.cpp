#include "relay_offers.hpp"

#include <sodium.h>

namespace zelk::rendezvous {

void RelayOffers::add(std::vector<std::uint8_t> token, std::string session_key, Clock::time_point expires,
                      RelayParties parties) {
  std::lock_guard lock(mu_);
  by_expiry_.emplace_back(expires, session_key);
  offers_[std::move(session_key)] = Offer{std::move(token), expires, std::move(parties), 0};
}

std::optional<RelayParties> RelayOffers::check(std::span<const std::uint8_t> token, const std::string& session_key,
                                               Clock::time_point now) {
  std::lock_guard lock(mu_);
  prune(now);
  auto it = find(token, session_key, now);
  if (it == offers_.end()) return std::nullopt;
  return it->second.parties;
}

std::optional<RelayParties> RelayOffers::admit(std::span<const std::uint8_t> token, const std::string& session_key,
                                               Clock::time_point now) {
  std::lock_guard lock(mu_);
  prune(now);
  auto it = find(token, session_key, now);
  if (it == offers_.end()) return std::nullopt;
  RelayParties parties = it->second.parties;
  if (++it->second.admitted >= 2) offers_.erase(it);
  return parties;
}

std::unordered_map<std::string, RelayOffers::Offer>::iterator RelayOffers::find(std::span<const std::uint8_t> token,
                                                                               const std::string& session_key,
                                                                               Clock::time_point now) {
  auto it = offers_.find(session_key);
  if (it == offers_.end()) return it;
  const Offer& offer = it->second;
  if (offer.expires <= now) return offers_.end();
  if (token.size() != offer.token.size() || token.empty() ||
      sodium_memcmp(token.data(), offer.token.data(), token.size()) != 0) {
    return offers_.end();
  }
  return it;
}

std::size_t RelayOffers::pending(Clock::time_point now) {
  std::lock_guard lock(mu_);
  prune(now);
  return offers_.size();
}

void RelayOffers::prune(Clock::time_point now) {
  while (!by_expiry_.empty() && by_expiry_.front().first <= now) {
    auto it = offers_.find(by_expiry_.front().second);
    // The same key may have been used up already; only its own expiry removes it.
    if (it != offers_.end() && it->second.expires == by_expiry_.front().first) offers_.erase(it);
    by_expiry_.pop_front();
  }
}

}  // namespace zelk::rendezvous
