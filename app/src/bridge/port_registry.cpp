#include "bridge/port_registry.h"

#include <QMetaObject>

namespace zelk::app {

PortRegistry& PortRegistry::instance() {
  static PortRegistry registry;
  return registry;
}

std::int64_t PortRegistry::open(QObject* context, Handler handler, bool oneShot) {
  std::lock_guard lock(mu_);
  const auto port = next_++;
  ports_.emplace(port, Entry{context, std::move(handler), oneShot});
  return port;
}

void PortRegistry::close(std::int64_t port) {
  // The handler goes outside the lock: what it holds may close other ports.
  decltype(ports_)::node_type closed;
  std::lock_guard lock(mu_);
  closed = ports_.extract(port);
}

bool PortRegistry::isOpen(std::int64_t port) const {
  std::lock_guard lock(mu_);
  return ports_.contains(port);
}

bool PortRegistry::post(std::int64_t port, const zk_value* message) {
  auto& self = instance();
  QObject* context = nullptr;
  {
    std::lock_guard lock(self.mu_);
    auto it = self.ports_.find(port);
    if (it == self.ports_.end()) return false;
    context = it->second.context;
  }
  // Queued calls from any thread to one object run in the order they were
  // posted, which keeps every port's messages in order.
  QMetaObject::invokeMethod(
      context, [port, value = CoreValue::fromC(message)]() mutable { instance().deliver(port, std::move(value)); },
      Qt::QueuedConnection);
  return true;
}

void PortRegistry::deliver(std::int64_t port, CoreValue value) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = ports_.find(port);
    if (it == ports_.end()) return;  // closed meanwhile: the value is dropped
    if (it->second.oneShot) {
      handler = std::move(it->second.handler);
      ports_.erase(it);
    } else {
      handler = it->second.handler;
    }
  }
  handler(std::move(value));
}

}  // namespace zelk::app
