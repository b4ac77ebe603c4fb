#include "viewer/outgoing_transfers.hpp"

#include "zelk/base/log.hpp"

namespace zelk::core {
namespace {

constexpr std::string_view kLog = "zelk_core::viewer";

// A line whose first place is free.
zelk::Receiver<bool> free_place() {
  auto [sender, receiver] = zelk::make_channel<bool>(1);
  return std::move(receiver);
}

}  // namespace

asio::awaitable<void> OutgoingTransfers::Turn::wait() {
  if (before_) co_await before_.recv();
}

OutgoingTransfers::OutgoingTransfers() : last_(free_place()) {}

OutgoingTransfers::Turn OutgoingTransfers::take_turn() {
  auto [mine, next] = zelk::make_channel<bool>(1);
  std::lock_guard lock(mu_);
  Turn turn(std::move(last_), std::move(mine));
  last_ = std::move(next);
  return turn;
}

zelk::Receiver<OutgoingTransfers::Answer> OutgoingTransfers::watch(const std::string& transfer_id) {
  auto [sender, receiver] = zelk::make_channel<Answer>(0);
  std::lock_guard lock(mu_);
  if (closed_) return std::move(receiver);  // the sender is dropped: nothing will come
  watching_[transfer_id].push_back(std::move(sender));
  sent_.insert(transfer_id);
  return std::move(receiver);
}

bool OutgoingTransfers::take_answer(const net::FileMsg& msg) {
  Answer answer;
  if (const auto* error = std::get_if<net::FileError>(&msg.body)) {
    answer = *error;
  } else if (const auto* accept = std::get_if<net::FileAccept>(&msg.body)) {
    answer = *accept;
  } else {
    return false;
  }
  const std::string& id = std::visit([](const auto& a) -> const std::string& { return a.transfer_id; }, answer);
  // The oldest transfer still watching takes it. It is woken, and the
  // senders of those that stopped are dropped, outside the lock: a transfer
  // may end on the spot.
  for (;;) {
    std::deque<zelk::Sender<Answer>> stopped;
    zelk::Sender<Answer> oldest;
    {
      std::lock_guard lock(mu_);
      auto it = watching_.find(id);
      if (it == watching_.end()) break;
      auto& senders = it->second;
      // Transfers that stopped listening have dropped their receivers.
      while (!senders.empty() && senders.front().is_closed()) {
        stopped.push_back(std::move(senders.front()));
        senders.pop_front();
      }
      if (senders.empty()) {
        watching_.erase(it);
        break;
      }
      oldest = senders.front();
    }
    if (oldest.try_send(answer) == zelk::SendStatus::Sent) return true;
  }
  std::lock_guard lock(mu_);
  if (!sent_.contains(id)) return false;
  log::debug(kLog, "late answer about a sent file dropped", {log::kv("transfer_id", id)});
  return true;
}

void OutgoingTransfers::close() {
  std::map<std::string, std::deque<zelk::Sender<Answer>>> gone;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    gone.swap(watching_);
  }
  // Dropping the senders (outside the lock) wakes every waiting transfer.
}

}  // namespace zelk::core
