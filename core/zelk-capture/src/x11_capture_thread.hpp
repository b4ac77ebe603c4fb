#pragma once
// The capture thread's side of the X11 source: the requests it serves and
// the function it runs (x11_source_linux.cpp says how they meet).

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "request_channel.hpp"
#include "spare_pictures.hpp"
#include "zelk/capture/capture_source.hpp"

namespace zelk::capture::x11 {

struct MonitorsRequest {
  Reply<std::vector<Monitor>> reply;
};
struct CaptureRequest {
  std::uint32_t monitor;
  bool changes_only;  // a still monitor is answered without pixels
  Reply<CapturedFrame> reply;
};
using Request = std::variant<MonitorsRequest, CaptureRequest>;

// Opens the display, reports through `ready` how many monitors it has (or
// why it cannot be used), then serves requests until the channel is closed.
void run_capture_thread(std::string display, std::shared_ptr<RequestChannel<Request>> channel,
                        std::shared_ptr<SparePictures> spares, std::promise<Result<std::size_t>> ready);

}  // namespace zelk::capture::x11
