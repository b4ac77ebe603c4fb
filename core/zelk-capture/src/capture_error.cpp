/*
 * Renders a CaptureError as text: message() gives readable prose for each kind, and debug() gives
 * the kind's name with its index, or with its text quoted and escaped.
 */
#include "zelk/capture/capture_source.hpp"

#include <fmt/format.h>

namespace zelk::capture {

std::string CaptureError::message() const {
  switch (kind) {
    case Kind::NoSuchMonitor: return fmt::format("monitor index {} is out of range", index);
    case Kind::Unavailable: return "capture backend unavailable: " + text;
    case Kind::Unimplemented: return "backend not yet implemented on this platform: " + text;
  }
  // Only a kind outside the three cases gets here, and it falls back to the bare text.
  return text;
}

std::string CaptureError::debug() const {
  switch (kind) {
    case Kind::NoSuchMonitor: return fmt::format("NoSuchMonitor({})", index);
    case Kind::Unavailable: return fmt::format("Unavailable({:?})", text);
    case Kind::Unimplemented: return fmt::format("Unimplemented({:?})", text);
  }
  return {};
}

}  // namespace zelk::capture
