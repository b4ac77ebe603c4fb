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
// THREADING: on the engine's strand only, where the rendezvous client's
// channel is drained and the turn is taken.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "zelk/base/async_mutex.hpp"
#include "zelk/net/rendezvous_client.hpp"

namespace zelk::core {

class AnnouncedViewers {
 public:
  // `rendezvous` may be null (an engine that never registered): the line
  // then stays empty and wait() reports the link closed.
  AnnouncedViewers(std::shared_ptr<net::RendezvousClient> rendezvous, asio::any_io_executor strand);
  AnnouncedViewers(const AnnouncedViewers&) = delete;
  AnnouncedViewers& operator=(const AnnouncedViewers&) = delete;

  AsyncMutex& turn() { return turn_; }

  // Until a record waits in line (true), or the rendezvous link has closed
  // with none left (false). Runs waiting at once all wake for a new record.
  asio::awaitable<bool> wait();

  // The record first in line, out of it.
  std::optional<net::ReceivedIncoming> take_next();
  // The record of the viewer with this key, wherever it stands; nothing for
  // an empty key, whose records stand alone.
  std::optional<net::ReceivedIncoming> take(std::span<const std::uint8_t> viewer_key);
  // Whether a record of this viewer waits in line (records already received
  // by the rendezvous client included).
  bool waiting(std::span<const std::uint8_t> viewer_key);
  // Back to the front of the line, unless the viewer asked again meanwhile.
  void put_back(net::ReceivedIncoming received);

  std::size_t size() const { return line_.size(); }

 private:
  // Moves what the rendezvous client has received into the line.
  void drain();
  void add(net::ReceivedIncoming received);
  std::deque<net::ReceivedIncoming>::iterator find(std::span<const std::uint8_t> viewer_key);
  void notify() { changed_.cancel(); }

  std::shared_ptr<net::RendezvousClient> rendezvous_;
  std::deque<net::ReceivedIncoming> line_;
  AsyncMutex turn_;
  // Never expires: cancelling it wakes every wait() to look at the line again.
  asio::steady_timer changed_;
};

}  // namespace zelk::core
