/*
 * Keeps the bounded table of held control connections. admit records the descriptor under a rising
 * id and returns a Seat holding a shared pointer back, so the table outlives every seat. Seats
 * forward set_busy and leave to the table under its mutex.
 */
#include "control_clients.hpp"

#include <sys/socket.h>

#include <utility>

namespace zelk::agent {

// The moved-from seat's pointer is left empty, so its destructor leaves nothing.
ControlClients::Seat::Seat(Seat&& other) noexcept
    : clients_(std::move(other.clients_)), id_(other.id_), dropped_(std::move(other.dropped_)) {}

ControlClients::Seat& ControlClients::Seat::operator=(Seat&& other) noexcept {
  if (this != &other) {
    // The seat being overwritten leaves first, or its entry would stay held forever.
    leave();
    clients_ = std::move(other.clients_);
    id_ = other.id_;
    dropped_ = std::move(other.dropped_);
  }
  return *this;
}

void ControlClients::Seat::set_busy(bool busy) {
  if (clients_) clients_->set_busy(id_, busy);
}

void ControlClients::Seat::leave() {
  // exchange empties the pointer, so a second leave, or the destructor after one, does nothing.
  if (auto clients = std::exchange(clients_, nullptr)) clients->leave(id_);
}

std::shared_ptr<ControlClients> ControlClients::create(std::size_t bound) {
  return std::shared_ptr<ControlClients>(new ControlClients(bound));
}

ControlClients::Seat ControlClients::admit(int fd) {
  std::lock_guard lock(mu_);
  while (entries_.size() >= bound_) drop_one();
  auto id = next_id_++;
  auto& entry = entries_[id];
  entry.fd = fd;
  return Seat(shared_from_this(), id, entry.dropped.get_token());
}

std::size_t ControlClients::held() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ControlClients::drop_one() {
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->second.busy) {
      victim = it;
      break;
    }
  }
  if (victim == entries_.end()) victim = entries_.begin();
  // The stop is requested before shutdown, so the task woken by the shutdown already sees it set.
  victim->second.dropped.request_stop();
  // Wakes the connection's task wherever it waits; the task still owns and
  // closes the descriptor.
  ::shutdown(victim->second.fd, SHUT_RDWR);
  entries_.erase(victim);
}

void ControlClients::set_busy(std::uint64_t id, bool busy) {
  std::lock_guard lock(mu_);
  // An id already dropped or left is ignored.
  if (auto it = entries_.find(id); it != entries_.end()) it->second.busy = busy;
}

void ControlClients::leave(std::uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

}  // namespace zelk::agent
