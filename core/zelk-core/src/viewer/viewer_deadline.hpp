#pragma once
// The bound on a viewer's whole connect or pairing, and the errors of its
// terminal failures: NoPeerLink, or HostBusy for a viewer the host held at
// its door until the bound passed.

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "zelk/core/engine_error.hpp"
#include "zelk/net/stream.hpp"
#include "zelk/base/timeout.hpp"

namespace zelk::core {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(std::chrono::milliseconds limit) : limit_(limit), end_(Clock::now() + limit) {}

  Clock::duration left() const { return std::max(end_ - Clock::now(), Clock::duration::zero()); }

  EngineError expired_error(const std::string& peer_id) const { return EngineError::no_peer_link(waited(peer_id)); }
  // The host took the connection but served others for the whole bound.
  EngineError busy_error(const std::string& peer_id) const { return EngineError::host_busy(waited(peer_id)); }

 private:
  std::string waited(const std::string& peer_id) const {
    return fmt::format("{} within {}", peer_id, zelk::format_duration(limit_));
  }

  std::chrono::milliseconds limit_;
  Clock::time_point end_;
};

// A link that died before its control stream could be opened.
inline EngineError no_link_from(const net::StreamError& error) {
  EngineError e = EngineError::no_peer_link(error.message());
  e.source = zelk::Error::text(error.message());
  return e;
}

}  // namespace zelk::core
