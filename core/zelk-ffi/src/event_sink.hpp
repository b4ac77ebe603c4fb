#pragma once
// The sink of a stream export: the application's port that receives one
// [0, FfiSessionEvent] per event and, once, [2] when the stream ends. Copies
// share one closer; the stream ends when the last copy goes. A Watch looks at
// a sink without keeping its stream open.
//
// THREADING: copies may live and be used on any thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "records.hpp"

namespace zelk::ffi {

class EventSink {
 public:
  class Watch;

  explicit EventSink(std::int64_t port) : closer_(std::make_shared<Closer>(port)) {}

  // Posts the event; false when the post failed (nobody listens any more).
  bool add(FfiSessionEvent event) const;
  std::int64_t port() const { return closer_->port; }
  Watch watch() const;

 private:
  struct Closer {
    explicit Closer(std::int64_t p) : port(p) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer();
    std::int64_t port;
  };
  explicit EventSink(std::shared_ptr<Closer> closer) : closer_(std::move(closer)) {}
  std::shared_ptr<Closer> closer_;
};

class EventSink::Watch {
 public:
  Watch() = default;
  // The sink while its stream is open.
  std::optional<EventSink> lock() const {
    if (auto c = closer_.lock()) return EventSink(std::move(c));
    return std::nullopt;
  }

 private:
  friend class EventSink;
  explicit Watch(std::weak_ptr<Closer> closer) : closer_(std::move(closer)) {}
  std::weak_ptr<Closer> closer_;
};

}  // namespace zelk::ffi
