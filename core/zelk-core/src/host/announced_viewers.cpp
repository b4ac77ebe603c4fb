/*
 * Keeps the line in three views held in step: line_ by place, by_key_ from a viewer key to its
 * place, and by_age_ by arrival time, oldest first. Every public call except put_back and add
 * starts with drain(), which pulls what the rendezvous client has queued and drops records older
 * than lifetime_. place() and remove() insert into and erase from all three views together, and
 * add() re-files a replaced record's age itself. wait() sleeps on the rendezvous channel or on
 * changed_, which notify() cancels.
 */
#include "host/announced_viewers.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "zelk/base/log.hpp"

namespace zelk::core {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kLog = "zelk_core::host";

// The key bytes as a std::string, so they can index the unordered map.
std::string key_of(std::span<const std::uint8_t> key) { return std::string(key.begin(), key.end()); }

}  // namespace

// A capacity of zero becomes one, so add() on a full line always finds an oldest record in by_age_
// to evict.
AnnouncedViewers::AnnouncedViewers(std::shared_ptr<net::RendezvousClient> rendezvous, asio::any_io_executor strand,
                                   net::StampClock clock, std::chrono::milliseconds lifetime, std::size_t capacity)
    : rendezvous_(std::move(rendezvous)),
      clock_(std::move(clock)),
      lifetime_(lifetime),
      capacity_(std::max<std::size_t>(capacity, 1)),
      changed_(std::move(strand)) {
  // The timer never expires on its own, so its wait in wait() ends only when notify() cancels it.
  changed_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<bool> AnnouncedViewers::wait() {
  for (;;) {
    drain();
    if (!line_.empty()) co_return true;
    if (!rendezvous_) co_return false;
    // Whichever comes first: a record from the rendezvous client, or a cancel of changed_ from
    // another run's notify().
    auto next = co_await (rendezvous_->next_received() ||
                          changed_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (next.index() == 1) continue;  // another run put a record in line
    auto& received = std::get<0>(next);
    // No record: the link has closed, and only what drain() still finds decides the answer.
    if (!received) {
      drain();
      co_return !line_.empty();
    }
    add(std::move(*received));
    if (line_.empty()) continue;  // it came stale
    // Wakes any other run waiting at the same time, so it looks at the line too.
    notify();
    co_return true;
  }
}

std::optional<AnnouncedViewers::Next> AnnouncedViewers::take_next() {
  drain();
  if (line_.empty()) return std::nullopt;
  Entry e = remove(line_.begin());
  return Next{std::move(e.received), std::move(e.refused_at_door)};
}

std::optional<net::ReceivedIncoming> AnnouncedViewers::take(std::span<const std::uint8_t> viewer_key) {
  drain();
  auto at = find(viewer_key);
  if (!at) return std::nullopt;
  return remove(line_.find(*at)).received;
}

void AnnouncedViewers::refused_at_door(std::span<const std::uint8_t> viewer_key, DoorRefusal refusal) {
  drain();
  if (auto at = find(viewer_key)) line_.at(*at).refused_at_door = std::move(refusal);
}

bool AnnouncedViewers::waiting(std::span<const std::uint8_t> viewer_key) {
  drain();
  return find(viewer_key).has_value();
}

void AnnouncedViewers::put_back(net::ReceivedIncoming received) {
  // A viewer that asked again has its newer record in line already.
  if (find(received.record.viewer_pub_key) || stale(received)) return;
  // Places at the front count down: two put_backs get -1 then -2, so the one put back last is
  // served first.
  place(--front_, std::move(received));
  notify();
}

void AnnouncedViewers::add(net::ReceivedIncoming received) {
  if (stale(received)) {
    log::debug(kLog, "stale request dropped");
    return;
  }
  if (auto at = find(received.record.viewer_pub_key)) {
    auto it = line_.find(*at);
    // The newer request keeps the old place, but its age moves to the new arrival time, and any
    // door refusal is cleared.
    by_age_.erase({it->second.received.received_at, *at});
    it->second = Entry{std::move(received), std::nullopt};
    by_age_.insert({it->second.received.received_at, *at});
    return;
  }
  // Eviction follows by_age_, not line order: the oldest arrival may stand anywhere, even at the
  // front after a put_back.
  if (line_.size() >= capacity_) {
    // The record that has waited longest is the one whose viewer is most
    // likely gone.
    log::debug(kLog, "line of requests full; the oldest makes room");
    remove(line_.find(by_age_.begin()->second));
  }
  place(back_++, std::move(received));
}

void AnnouncedViewers::newest_first(const std::function<bool(const net::ReceivedIncoming&)>& visit) {
  drain();
  for (auto it = by_age_.rbegin(); it != by_age_.rend(); ++it) {
    if (!visit(line_.at(it->second).received)) return;
  }
}

bool AnnouncedViewers::stale(const net::ReceivedIncoming& received) const {
  // Strictly greater: with a 90 s lifetime, a record 100 s old is stale and one exactly 90 s old
  // is not.
  return clock_() - received.received_at > lifetime_;
}

void AnnouncedViewers::drain() {
  if (rendezvous_) {
    while (auto received = rendezvous_->try_next_received()) add(std::move(*received));
  }
  const auto now = clock_();
  // by_age_ is oldest first, so the loop stops at the first record still young and touches only
  // those it drops.
  while (!by_age_.empty() && now - by_age_.begin()->first > lifetime_) {
    log::debug(kLog, "stale request dropped");
    remove(line_.find(by_age_.begin()->second));
  }
}

void AnnouncedViewers::place(Place at, net::ReceivedIncoming received) {
  // A keyless record gets no by_key_ entry, so it is never found and never replaced by a later
  // keyless record.
  if (!received.record.viewer_pub_key.empty()) by_key_[key_of(received.record.viewer_pub_key)] = at;
  by_age_.insert({received.received_at, at});
  line_.emplace(at, Entry{std::move(received), std::nullopt});
}

AnnouncedViewers::Entry AnnouncedViewers::remove(std::map<Place, Entry>::iterator it) {
  const auto& key = it->second.received.record.viewer_pub_key;
  if (!key.empty()) by_key_.erase(key_of(key));
  by_age_.erase({it->second.received.received_at, it->first});
  Entry removed = std::move(it->second);
  line_.erase(it);
  return removed;
}

std::optional<AnnouncedViewers::Place> AnnouncedViewers::find(std::span<const std::uint8_t> viewer_key) const {
  if (viewer_key.empty()) return std::nullopt;
  auto it = by_key_.find(key_of(viewer_key));
  if (it == by_key_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zelk::core
