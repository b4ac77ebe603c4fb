#pragma once
// The relay sessions the rendezvous side has brokered and the relay may admit.
//
// Each brokering that offers the relay adds one offer: a random token and a
// random session key, both handed to viewer and host in their relay hint.
// A relay leg is admitted only when it presents an offer's exact token and
// session key before the offer expires, and each offer admits at most its two
// legs (viewer and host); then it is gone. Once its first leg is in, the offer
// stays open for the partner as long as that leg may wait, even past its own
// expiry: a viewer waiting its turn at the relay is not turned away because
// the host came late. When that first leg ends without its partner (its wait
// ran out, its client left, the relay dropped or pushed it out), the relay
// ends the offer: the session can no longer start, and a partner dialing
// later is refused at once instead of waiting in a place for no one. An
// offer names the two devices it joins, so that the relay can count sessions
// per device.
//
// THREADING: shared by the rendezvous thread (add) and the relay thread
// (admit); every method takes the one internal mutex for a short, bounded
// time. Callers pass the current time, so tests drive expiry themselves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelk::rendezvous {

// The PC IDs of the two devices a relay session joins, and the networks
// (network_key()) each reached the server from: a relay leg from one of
// them is taken for that device's own.
struct RelayParties {
  std::string viewer;
  std::string host;
  std::string viewer_network = {};
  std::string host_network = {};

  bool operator==(const RelayParties&) const = default;
};

class RelayOffers {
 public:
  using Clock = std::chrono::steady_clock;

  void add(std::vector<std::uint8_t> token, std::string session_key, Clock::time_point expires, RelayParties parties);

  // The session's devices when this leg may join the relay session named by
  // `session_key`; nullopt when it may not. The first leg admitted keeps the
  // offer open for its partner until at least `first_waits_until`.
  std::optional<RelayParties> admit(std::span<const std::uint8_t> token, const std::string& session_key,
                                    Clock::time_point now, Clock::time_point first_waits_until = {});

  // What admit() would give, without using the offer up: a leg the relay
  // has no room for leaves the offer as it was, to come again.
  std::optional<RelayParties> check(std::span<const std::uint8_t> token, const std::string& session_key,
                                    Clock::time_point now);

  // The session's first leg ended without its partner: no further leg is
  // admitted. False when the offer was gone already at `now`: used up,
  // ended, or expired, which for an offer a first leg kept open means past
  // that leg's wait too (as check() and admit() see it).
  bool end(const std::string& session_key, Clock::time_point now);

  // Offers not yet used up or expired at `now`.
  std::size_t pending(Clock::time_point now);

 private:
  struct Offer {
    std::vector<std::uint8_t> token;
    Clock::time_point expires;
    RelayParties parties;
    int admitted = 0;
  };
  void prune(Clock::time_point now);  // holds mu_
  // The offer this leg may join; end() when none (holds mu_).
  std::unordered_map<std::string, Offer>::iterator find(std::span<const std::uint8_t> token,
                                                        const std::string& session_key, Clock::time_point now);
  // Forgets an offer, from both indexes (holds mu_).
  void forget(std::unordered_map<std::string, Offer>::iterator it);

  std::mutex mu_;
  std::unordered_map<std::string, Offer> offers_;
  // Offers in the order they expire.
  std::set<std::pair<Clock::time_point, std::string>> by_expiry_;
};

}  // namespace zelk::rendezvous
