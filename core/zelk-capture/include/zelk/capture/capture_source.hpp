#pragma once
// Pictures of the host's monitors.
//
// A CaptureSource lists the monitors it can show and captures one picture of a
// monitor at a time, as a tightly packed Bgra8 CapturedFrame. Three sources
// exist: the synthetic source (a moving test pattern, no screen needed) and the
// platform source (the X11 display on Linux); the session engine chooses
// between them (its ZELK_CAPTURE_SOURCE switch).
//
// Threading: the operations are awaited on the engine's io_context; one owner
// calls them one at a time and keeps the source alive until each result is
// ready. The platform source does its display work on a thread of its own and
// completes each awaited operation back on the awaiting executor, whose
// io_context must therefore outlive the source (the destructor joins the
// thread after it has answered every queued request).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelk/base/error.hpp"
#include "zelk/capture/captured_frame.hpp"

namespace zelk::capture {

// One monitor of a capture source. `index`, `width`, `height` and `primary`
// are what the viewer is told; `x` and `y` place the monitor's top-left pixel
// on the host's desktop, where pointer input for that picture lands.
struct Monitor {
  std::uint32_t index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  std::int32_t x = 0;
  std::int32_t y = 0;

  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The typed error of screen capture.
struct CaptureError {
  enum class Kind { NoSuchMonitor, Unavailable, Unimplemented };
  Kind kind;
  std::uint32_t index = 0;  // NoSuchMonitor: the requested monitor
  std::string text;         // Unavailable, Unimplemented: the reason

  static CaptureError no_such_monitor(std::uint32_t index) { return {Kind::NoSuchMonitor, index, {}}; }
  static CaptureError unavailable(std::string text) { return {Kind::Unavailable, 0, std::move(text)}; }

  // The display text, e.g. "monitor index 2 is out of range".
  std::string message() const;
  // The debug form: the variant name and its payload, e.g. NoSuchMonitor(2).
  std::string debug() const;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  // The source's monitors, `index` equal to the position in the list.
  virtual asio::awaitable<Result<std::vector<Monitor>>> monitors() = 0;

  // One picture of monitor `monitor`; CaptureError::NoSuchMonitor when the
  // index is outside the list. The source stays usable after any error.
  virtual asio::awaitable<Result<capture::CapturedFrame>> capture(std::uint32_t monitor) = 0;

  // Like capture, but when nothing on the monitor changed since the source's
  // previous picture of it the answer is a picture without pixels: its size,
  // place and monitor, `data` empty and `changed` empty, so that a still
  // screen costs no copy. A source that cannot tell gives full pictures.
  virtual asio::awaitable<Result<capture::CapturedFrame>> capture_changes(std::uint32_t monitor) {
    co_return co_await capture(monitor);
  }

  // Hands back a picture of this source once its bytes are no longer needed,
  // from any thread: a later picture reuses its memory instead of fresh pages.
  // Sources that have no use for it drop it.
  virtual void recycle(capture::CapturedFrame frame) { (void)frame; }
};

// The synthetic source: two 1280x720 monitors and a test pattern that depends
// only on the frame number, the monitor and the pixel. Cannot fail.
std::unique_ptr<CaptureSource> new_mock_source();

// The platform's screen. On Linux: the X11 display `display` (empty: the
// DISPLAY variable), one monitor per RandR monitor. Returns once the capture
// thread is ready, or its error (CaptureError::Unavailable).
Result<std::unique_ptr<CaptureSource>> new_platform_source(const std::string& display = {});

}  // namespace zelk::capture
