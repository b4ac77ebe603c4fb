/*
 * Holds brokered relay offers in two indexes that must agree: offers_ by session key, and
 * by_expiry_ with one (expiry, key) pair per offer, earliest expiry first. Every public method but
 * add() locks mu_ and prunes at the caller's `now`. forget() and every change of an offer's expiry
 * update both indexes together.
 */
#include "relay_offers.hpp"

#include <sodium.h>

namespace zelk::rendezvous {

void RelayOffers::add(std::vector<std::uint8_t> token, std::string session_key, Clock::time_point expires,
                      RelayParties parties) {
  std::lock_guard lock(mu_);
  // The old pair is erased first, or prune() would later erase the replacing offer by key at the
  // old time; the replacing offer's admitted count starts again at 0.
  if (auto old = offers_.find(session_key); old != offers_.end()) by_expiry_.erase({old->second.expires, session_key});
  by_expiry_.emplace(expires, session_key);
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
                                               Clock::time_point now, Clock::time_point first_waits_until) {
  std::lock_guard lock(mu_);
  prune(now);
  auto it = find(token, session_key, now);
  if (it == offers_.end()) return std::nullopt;
  Offer& offer = it->second;
  RelayParties parties = offer.parties;
  // The first admission keeps the offer; the second forgets it, so any third leg finds nothing.
  if (++offer.admitted >= 2) {
    forget(it);
  } else if (first_waits_until > offer.expires) {
    by_expiry_.erase({offer.expires, session_key});
    offer.expires = first_waits_until;
    by_expiry_.emplace(offer.expires, session_key);
  }
  return parties;
}

bool RelayOffers::end(const std::string& session_key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  prune(now);
  auto it = offers_.find(session_key);
  if (it == offers_.end()) return false;
  forget(it);
  return true;
}

void RelayOffers::forget(std::unordered_map<std::string, Offer>::iterator it) {
  by_expiry_.erase({it->second.expires, it->first});
  offers_.erase(it);
}

std::unordered_map<std::string, RelayOffers::Offer>::iterator RelayOffers::find(std::span<const std::uint8_t> token,
                                                                               const std::string& session_key,
                                                                               Clock::time_point now) {
  auto it = offers_.find(session_key);
  if (it == offers_.end()) return it;
  const Offer& offer = it->second;
  if (offer.expires <= now) return offers_.end();
  // Sizes are compared first because sodium_memcmp reads token.size() bytes of both; an empty
  // token is refused even against an empty stored one.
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
  // Pairs sort by time first, so this stops at the first offer still live at `now`.
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    offers_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
}

}  // namespace zelk::rendezvous
