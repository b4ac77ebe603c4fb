#pragma once
// This host's legs at the relay: one per relay session it dialed, whoever
// dialed it (a glance at the line, or one link attempt of the session's
// record), with where each stands: being dialed, at the door, or ended.
//
// How a leg ended is a fact of its own, read off its connection when the
// door lets the connection go (or finds it closed), so that the record's
// relay stage can still tell, whoever holds the connection by then, a leg
// that may come again (the relay had no room for it, which leaves the
// offer unused; or its dial failed) from one whose session is over at the
// relay (the relay closed it with its words, or this host let it go).
//
// THREADING: the lobby's, on the endpoint's executor.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "zelk/base/error.hpp"
#include "zelk/net/quic_connection.hpp"

namespace zelk::core {

// Who dialed a leg: a glance at the line, or a link attempt (each its own).
using RelayDialer = std::uint64_t;
inline constexpr RelayDialer kGlance = 0;

// How a leg ended.
struct RelayLegEnd {
  enum class Kind {
    DialFailed,     // no connection came of the dial
    NoRoom,         // the relay closed it for want of room; the offer is left unused
    ClosedByRelay,  // the relay closed it otherwise: the session is over there
    LetGo,          // this host let it go (closed at the door, or served)
  };
  Kind kind = Kind::LetGo;
  // What the relay stage reports when it does not dial again.
  zelk::Error why;

  // Whether the session's offer may still admit a leg of this host's.
  bool may_come_again() const { return kind == Kind::DialFailed || kind == Kind::NoRoom; }
};

struct RelayLeg {
  enum class State { Dialing, AtDoor, Ended };
  std::string session;
  State state = State::Dialing;
  RelayDialer dialed_by = kGlance;
  // Dialing: the wait its viewer gets once it lands (the longest asked for).
  std::chrono::milliseconds stream_wait{};
  // AtDoor: its connection, on its way in or held.
  std::weak_ptr<net::QuicConnection> connection;
  // Ended: how.
  std::optional<RelayLegEnd> end;
};

class RelayLegs {
 public:
  RelayLeg* find(const std::string& session);
  const RelayLeg* find(const std::string& session) const;
  // Starts a session's leg, or its next one once the last has ended.
  RelayLeg& dialing(const std::string& session, RelayDialer by, std::chrono::milliseconds stream_wait);
  void landed(const std::string& session, const std::shared_ptr<net::QuicConnection>& connection);
  void dial_failed(const std::string& session, zelk::Error why);
  // The door lets go of a leg's connection (or found it closed): how the
  // leg ended is read off it. Nothing for a connection that is not the
  // session's leg now, or a leg that has ended already.
  void let_go(const std::string& session, const net::QuicConnection& connection);
  // The session's leg while it is at the door and open.
  std::shared_ptr<net::QuicConnection> at_door(const std::string& session);
  // Legs being dialed, on their way in or held.
  std::size_t in_use();
  // Forgets every leg: nothing is in flight or at the door any more.
  void clear() { legs_.clear(); }

  // A dialer for a new link attempt.
  RelayDialer next_attempt() { return ++attempts_; }

 private:
  // A leg at the door whose connection has closed has ended, whether or
  // not the door has seen it yet.
  void settle(RelayLeg& leg);
  void end(RelayLeg& leg, RelayLegEnd how);
  // Makes room for a new session's leg by forgetting the oldest ended legs.
  void forget_ended();

  // In the order their sessions were last dialed. Ended legs are a bounded
  // memory; live ones are all kept.
  std::deque<RelayLeg> legs_;
  RelayDialer attempts_ = kGlance;
};

}  // namespace zelk::core
