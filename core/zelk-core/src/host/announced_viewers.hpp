#pragma once
// The viewers the rendezvous server announced to this engine (IncomingConnect
// records) that no hosting run has served yet, in the order they asked, each
// with the time its record came. A viewer that asks again replaces its
// earlier record where that stood in line: it keeps its place, and its newer
// request (relay, endpoints, time) is the one served.
//
// The engine's hosting runs share the line and serve one record at a time
// between them: a run holds turn() from taking a record until it has done
// with it, so a run that replaces another never links or hosts beside it.
// While a run waits for the viewer of the record it took, another viewer
// further back in line may show up first with its own signed AuthStart; the
// run then takes that viewer's record out of line (take()) and serves it,
// and puts its own back at the front (put_back()). So a viewer who is there
// is not kept out by the records of viewers who left.
//
// Anyone who knows this PC's ID can make the server announce requests, so
// the line is bounded (the record that has waited longest makes room for a
// new one) and every step is a lookup, never a walk along the line. A record
// older than a viewer ever waits (`lifetime`) is stale: it is dropped
// unseen, never served and never shown.
//
// A viewer the door refused (one this host cannot serve, told so at once)
// keeps its record's place: in its turn the record is only reported, as the
// refusal it was, without waiting for a viewer who has been answered.
//
// THREADING: on the engine's strand only, where the rendezvous client's
// channel is drained and the turn is taken.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "zelk/base/async_mutex.hpp"
#include "zelk/net/rendezvous_client.hpp"

namespace zelk::core {

// What the door told a viewer it could not serve: the answer its turn would have given.
struct DoorRefusal {
  std::string code;
  std::string message;
};

class AnnouncedViewers {
 public:
  struct Next {
    net::ReceivedIncoming received;
    std::optional<DoorRefusal> refused_at_door;
  };

  // The most records kept: a server that behaves announces at most two a
  // second for a PC, each alive for the 90 s a viewer waits.
  static constexpr std::size_t kCapacity = 256;

  // `rendezvous` may be null (an engine that never registered): the line
  // then stays empty and wait() reports the link closed.
  AnnouncedViewers(std::shared_ptr<net::RendezvousClient> rendezvous, asio::any_io_executor strand,
                   net::StampClock clock, std::chrono::milliseconds lifetime, std::size_t capacity = kCapacity);
  AnnouncedViewers(const AnnouncedViewers&) = delete;
  AnnouncedViewers& operator=(const AnnouncedViewers&) = delete;

  AsyncMutex& turn() { return turn_; }

  // Until a record waits in line (true), or the rendezvous link has closed
  // with none left (false). Runs waiting at once all wake for a new record.
  asio::awaitable<bool> wait();

  // The record first in line, out of it.
  std::optional<Next> take_next();
  // The record of the viewer with this key, wherever it stands; nothing for
  // an empty key, whose records stand alone.
  std::optional<net::ReceivedIncoming> take(std::span<const std::uint8_t> viewer_key);
  // Whether a record of this viewer waits in line (records already received
  // by the rendezvous client included).
  bool waiting(std::span<const std::uint8_t> viewer_key);
  // Back to the front of the line, unless the viewer asked again meanwhile
  // or the record has gone stale.
  void put_back(net::ReceivedIncoming received);
  // A newly announced record: at the back, or in the place of the same
  // viewer's earlier one (a new request, which the door has not answered).
  void add(net::ReceivedIncoming received);
  // The door refused the viewer with this key: its record, if it waits,
  // keeps its place and in its turn only reports `refusal`.
  void refused_at_door(std::span<const std::uint8_t> viewer_key, DoorRefusal refusal);

  // Visits the records newest first (the likeliest to have a viewer still
  // waiting) until `visit` returns false.
  void newest_first(const std::function<bool(const net::ReceivedIncoming&)>& visit);

  std::size_t size() const { return line_.size(); }

  // The viewer whose record a run is linking now (out of line meanwhile);
  // an empty key for a record that names none.
  void set_linking(std::optional<net::Bytes> viewer_key) { linking_ = std::move(viewer_key); }
  const std::optional<net::Bytes>& linking() const { return linking_; }

 private:
  using Place = std::int64_t;
  struct Entry {
    net::ReceivedIncoming received;
    std::optional<DoorRefusal> refused_at_door;
  };

  using Age = std::pair<std::chrono::steady_clock::time_point, Place>;

  // Older than a viewer ever waits.
  bool stale(const net::ReceivedIncoming& received) const;
  // Moves what the rendezvous client has received into the line, and drops
  // the records that went stale.
  void drain();
  void place(Place at, net::ReceivedIncoming received);
  Entry remove(std::map<Place, Entry>::iterator it);
  std::optional<Place> find(std::span<const std::uint8_t> viewer_key) const;
  void notify() { changed_.cancel(); }

  std::shared_ptr<net::RendezvousClient> rendezvous_;
  net::StampClock clock_;
  std::chrono::milliseconds lifetime_;
  std::size_t capacity_;
  // The line by place (front first); the place of each viewer's record by
  // its key; every record by the time it came, oldest first.
  std::map<Place, Entry> line_;
  std::unordered_map<std::string, Place> by_key_;
  std::set<Age> by_age_;
  Place front_ = 0;  // the next place at the front is front_ - 1
  Place back_ = 0;   // the next place at the back
  std::optional<net::Bytes> linking_;
  AsyncMutex turn_;
  // Never expires: cancelling it wakes every wait() to look at the line again.
  asio::steady_timer changed_;
};

}  // namespace zelk::core
