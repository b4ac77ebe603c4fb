#include "link/relay_legs.hpp"

#include <algorithm>
#include <utility>

#include "zelk/core/engine_error.hpp"
#include "zelk/wire/relay_close.hpp"

namespace zelk::core {
namespace {

// How many legs are remembered before the oldest ended ones are forgotten.
// A relay session lives for a viewer's wait at most; far fewer than this end
// meanwhile. Legs in flight or at the door are never forgotten: the relay's
// room and the line bound those.
constexpr std::size_t kRemembered = 1024;

// How a leg whose connection the door lets go ended: by the relay's close,
// or, while it was open, by this host's hand.
RelayLegEnd end_of(const std::optional<net::CloseInfo>& closed) {
  using Kind = RelayLegEnd::Kind;
  if (closed && closed->by_peer) {
    const Kind kind = closed->code == net::kRelayCloseBusy ? Kind::NoRoom : Kind::ClosedByRelay;
    return {kind, EngineError::net(zelk::Error::text(closed->text))};
  }
  return {Kind::LetGo, EngineError::no_peer_link("viewer never opened a control stream via the relay")};
}

}  // namespace

RelayLeg* RelayLegs::find(const std::string& session) {
  return const_cast<RelayLeg*>(std::as_const(*this).find(session));
}

const RelayLeg* RelayLegs::find(const std::string& session) const {
  if (session.empty()) return nullptr;
  auto it = std::ranges::find(legs_, session, &RelayLeg::session);
  return it == legs_.end() ? nullptr : &*it;
}

RelayLeg& RelayLegs::dialing(const std::string& session, RelayDialer by, std::chrono::milliseconds stream_wait) {
  // A session dialed again keeps nothing of its last leg but its place as
  // the newest dialed.
  if (auto it = std::ranges::find(legs_, session, &RelayLeg::session); it != legs_.end()) {
    legs_.erase(it);
  } else {
    forget_ended();
  }
  RelayLeg& leg = legs_.emplace_back();
  leg.session = session;
  leg.dialed_by = by;
  leg.stream_wait = stream_wait;
  return leg;
}

void RelayLegs::forget_ended() {
  for (auto it = legs_.begin(); legs_.size() >= kRemembered && it != legs_.end();) {
    settle(*it);
    it = it->state == RelayLeg::State::Ended ? legs_.erase(it) : std::next(it);
  }
}

void RelayLegs::landed(const std::string& session, const std::shared_ptr<net::QuicConnection>& connection) {
  RelayLeg* leg = find(session);
  if (!leg || leg->state != RelayLeg::State::Dialing) return;
  leg->state = RelayLeg::State::AtDoor;
  leg->connection = connection;
}

void RelayLegs::dial_failed(const std::string& session, zelk::Error why) {
  RelayLeg* leg = find(session);
  if (!leg || leg->state != RelayLeg::State::Dialing) return;
  end(*leg, {RelayLegEnd::Kind::DialFailed, std::move(why)});
}

void RelayLegs::let_go(const std::string& session, const net::QuicConnection& connection) {
  RelayLeg* leg = find(session);
  if (!leg || leg->state != RelayLeg::State::AtDoor || leg->connection.lock().get() != &connection) return;
  end(*leg, end_of(connection.close_info()));
}

std::shared_ptr<net::QuicConnection> RelayLegs::at_door(const std::string& session) {
  RelayLeg* leg = find(session);
  if (!leg) return nullptr;
  settle(*leg);
  return leg->state == RelayLeg::State::AtDoor ? leg->connection.lock() : nullptr;
}

std::size_t RelayLegs::in_use() {
  std::size_t n = 0;
  for (auto& leg : legs_) {
    settle(leg);
    n += leg.state != RelayLeg::State::Ended ? 1 : 0;
  }
  return n;
}

void RelayLegs::settle(RelayLeg& leg) {
  if (leg.state != RelayLeg::State::AtDoor) return;
  const auto connection = leg.connection.lock();
  // Every way out of the door records the end; a connection gone without
  // one was let go all the same.
  if (!connection) {
    end(leg, end_of(std::nullopt));
  } else if (auto closed = connection->close_info()) {
    end(leg, end_of(closed));
  }
}

void RelayLegs::end(RelayLeg& leg, RelayLegEnd how) {
  leg.state = RelayLeg::State::Ended;
  leg.connection.reset();
  leg.end = std::move(how);
}

}  // namespace zelk::core
