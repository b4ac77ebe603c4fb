#pragma once
// The devices that are online now: one entry per PC ID, holding what
// brokering needs (the device key, its LAN candidates) and the client session
// whose connection carries the registration (its remote address is the
// device's public endpoint as this server sees it).
//
// An entry exists from a successful registration until its session ends (the
// connection closed, or fell silent and was closed) or a newer registration of
// the same device replaces it.
//
// THREADING: shared by the rendezvous threads; every method takes the one
// mutex for a short time. find() hands out a copy, so the entry may be gone
// (its session ended) by the time it is used.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelk/wire/rendezvous_msg.hpp"

namespace zelk::rendezvous {

class ClientSession;

struct Presence {
  std::string device_id;
  zelk::net::Bytes pub_key;
  std::int32_t kind = 0;
  std::vector<zelk::net::Endpoint> local_endpoints;
  std::shared_ptr<ClientSession> session;
};

class Directory {
 public:
  // Records the registration; returns the session of the entry it replaced
  // (the same device registered before on another connection), if any.
  std::shared_ptr<ClientSession> add(Presence presence);

  // Removes the device's entry if it still belongs to `session`.
  void remove(const std::string& device_id, const ClientSession* session);

  std::optional<Presence> find(const std::string& device_id) const;
  std::size_t size() const;

  // Every session still registered (for shutdown).
  std::vector<std::shared_ptr<ClientSession>> sessions() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Presence> by_id_;
};

}  // namespace zelk::rendezvous
