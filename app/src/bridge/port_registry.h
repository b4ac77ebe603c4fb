// PortRegistry: the receivers the core library posts to. A port is a number
// naming a handler on the event loop; a reply port takes one message and
// closes, a sink port takes messages until it is closed. post() is the
// function installed in the library: it copies the message (adopting
// external bytes) and queues it to the event loop, in posting order per port,
// and answers false for a closed port so the library knows the receiver is
// gone.
//
// THREADING: post() runs on any library thread; open, close and the handlers
// run on the event loop. The port table is the one thing behind a lock.
#pragma once

#include "bridge/core_value.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

struct zk_value;

namespace zelk::app {

class PortRegistry {
 public:
  using Handler = std::function<void(CoreValue)>;

  static PortRegistry& instance();

  // `context` lives on the event loop; messages are delivered through it.
  std::int64_t open(QObject* context, Handler handler, bool oneShot);
  void close(std::int64_t port);
  bool isOpen(std::int64_t port) const;

  static bool post(std::int64_t port, const zk_value* message);

 private:
  struct Entry {
    QObject* context;
    Handler handler;
    bool oneShot;
  };
  void deliver(std::int64_t port, CoreValue value);

  mutable std::mutex mu_;
  std::map<std::int64_t, Entry> ports_;
  std::int64_t next_ = 1000;
};

}  // namespace zelk::app
