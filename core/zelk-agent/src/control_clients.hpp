#pragma once
// The connections the control socket holds, and the bound on how many. A
// connection is idle while it waits for its request line or for its client to
// hang up, and busy from its request line until its reply is written (a
// request waiting for a file lock stays busy all that time). The server takes
// every newcomer: when the bound is reached, the oldest idle connection gives
// way, or, with none idle, the oldest busy one. Giving way means its
// descriptor is shut down (a pending read ends, a write fails) and its stop
// token is set (work it queued is skipped). So a client holding connections
// open, sending slowly, or piling up requests behind a held lock can delay
// nobody else: status and disconnect always get in.
//
// THREADING: any thread, under one mutex. A descriptor is shut down only
// under that mutex and only while its seat is held, so a connection's task
// must leave its seat before closing the descriptor (the number could
// otherwise belong to a newer connection by then).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

namespace zelk::agent {

class ControlClients : public std::enable_shared_from_this<ControlClients> {
 public:
  // A held connection; leaves when destroyed or told to.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& other) noexcept;
    Seat& operator=(Seat&& other) noexcept;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() { leave(); }

    // Set once the connection was made to give way.
    std::stop_token dropped() const { return dropped_; }
    void set_busy(bool busy);
    void leave();

   private:
    friend class ControlClients;
    Seat(std::shared_ptr<ControlClients> clients, std::uint64_t id, std::stop_token dropped)
        : clients_(std::move(clients)), id_(id), dropped_(std::move(dropped)) {}

    std::shared_ptr<ControlClients> clients_;
    std::uint64_t id_ = 0;
    std::stop_token dropped_;
  };

  // At least one connection is always held.
  static std::shared_ptr<ControlClients> create(std::size_t bound);

  // Holds the connected socket `fd` as idle, making room first if needed.
  Seat admit(int fd);
  std::size_t held() const;

 private:
  explicit ControlClients(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}

  struct Entry {
    int fd = -1;
    bool busy = false;
    std::stop_source dropped;
  };

  void drop_one();
  void set_busy(std::uint64_t id, bool busy);
  void leave(std::uint64_t id);

  const std::size_t bound_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;
  // By id, which is the order of admission: the first entry found is the oldest.
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace zelk::agent
