#pragma once
// The AuthStart messages a host has taken lately, so that a copy of one
// (caught on the path and sent again) is refused instead of being tried, and
// counted, as a wrong password. A real viewer draws a fresh SPAKE2 message
// for every attempt, so a repeat is never its own.
//
// Messages are kept per device key for the lockout window (900 s). Memory is
// bounded: at most kPerKey messages per key and kTotal in all; beyond that the
// oldest go first.
//
// The clock is a parameter so that tests can move time instead of waiting.
//
// THREADING: every method may be called from any thread; each holds the
// guard's mutex for one short step.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>

#include "host/auth_failures.hpp"
#include "zelk/core/identity.hpp"
#include "zelk/crypto/session.hpp"

namespace zelk::core {

class AuthReplayGuard {
 public:
  using Clock = AuthFailureTable::Clock;

  static constexpr std::chrono::seconds kWindow = AuthFailureTable::kWindow;
  static constexpr std::size_t kPerKey = 64;
  static constexpr std::size_t kTotal = 16384;

  explicit AuthReplayGuard(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // True when `key` sent this SPAKE2 message within the window.
  bool seen(const PublicKey& key, std::span<const std::uint8_t> spake_msg) const;
  // For an AuthStart whose signature verified under `key`: false when it is
  // a copy (seen within the window), else true and it is kept. Only SPAKE2
  // messages of the right length are kept: no other gets as far as a key
  // confirmation.
  bool admit(const PublicKey& key, std::span<const std::uint8_t> spake_msg);

  std::size_t size() const;

 private:
  struct Seen {
    crypto::SpakeMessage msg;
    std::chrono::steady_clock::time_point at;
  };
  bool fresh(const Seen& s, std::chrono::steady_clock::time_point now) const;
  bool seen_locked(const PublicKey& key, std::span<const std::uint8_t> spake_msg,
                   std::chrono::steady_clock::time_point now) const;
  void forget_stale(std::chrono::steady_clock::time_point now);
  void forget_oldest();

  Clock clock_;
  mutable std::mutex mu_;
  std::map<PublicKey, std::deque<Seen>> by_key_;  // oldest first
  std::size_t total_ = 0;
};

}  // namespace zelk::core
