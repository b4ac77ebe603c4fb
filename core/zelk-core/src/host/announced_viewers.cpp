#include "host/announced_viewers.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

namespace zelk::core {

using namespace asio::experimental::awaitable_operators;

AnnouncedViewers::AnnouncedViewers(std::shared_ptr<net::RendezvousClient> rendezvous, asio::any_io_executor strand)
    : rendezvous_(std::move(rendezvous)), changed_(std::move(strand)) {
  changed_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<bool> AnnouncedViewers::wait() {
  for (;;) {
    drain();
    if (!line_.empty()) co_return true;
    if (!rendezvous_) co_return false;
    auto next = co_await (rendezvous_->next_received() ||
                          changed_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (next.index() == 1) continue;  // another run put a record in line
    auto& received = std::get<0>(next);
    if (!received) {
      drain();
      co_return !line_.empty();
    }
    add(std::move(*received));
    notify();
    co_return true;
  }
}

std::optional<net::ReceivedIncoming> AnnouncedViewers::take_next() {
  drain();
  if (line_.empty()) return std::nullopt;
  auto first = std::move(line_.front());
  line_.pop_front();
  return first;
}

std::optional<net::ReceivedIncoming> AnnouncedViewers::take(std::span<const std::uint8_t> viewer_key) {
  drain();
  auto it = find(viewer_key);
  if (it == line_.end()) return std::nullopt;
  auto taken = std::move(*it);
  line_.erase(it);
  return taken;
}

bool AnnouncedViewers::waiting(std::span<const std::uint8_t> viewer_key) {
  drain();
  return find(viewer_key) != line_.end();
}

void AnnouncedViewers::put_back(net::ReceivedIncoming received) {
  // A viewer that asked again has its newer record in line already.
  if (find(received.record.viewer_pub_key) != line_.end()) return;
  line_.push_front(std::move(received));
  notify();
}

void AnnouncedViewers::drain() {
  if (!rendezvous_) return;
  while (auto received = rendezvous_->try_next_received()) add(std::move(*received));
}

void AnnouncedViewers::add(net::ReceivedIncoming received) {
  auto it = find(received.record.viewer_pub_key);
  if (it != line_.end()) {
    *it = std::move(received);
  } else {
    line_.push_back(std::move(received));
  }
}

std::deque<net::ReceivedIncoming>::iterator AnnouncedViewers::find(std::span<const std::uint8_t> viewer_key) {
  if (viewer_key.empty()) return line_.end();
  return std::find_if(line_.begin(), line_.end(), [&](const net::ReceivedIncoming& r) {
    return std::ranges::equal(r.record.viewer_pub_key, viewer_key);
  });
}

}  // namespace zelk::core
