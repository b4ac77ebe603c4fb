// Screen capture of an X11 display.
//
// X11Source owns one thread, "zelk-capture", which alone holds the X
// connection (xcb), the RandR layout and one MonitorGrab per captured monitor
// (its rectangle, a MIT-SHM segment the server writes pictures into, and a
// copy of the last picture). Coroutines on the engine's io_context send it
// requests over a RequestChannel and await one Reply each; requests are served
// one at a time in arrival order.
//
// What can go wrong while serving, and what the thread does:
// - the connection breaks (server gone or restarted): the grab is rebuilt on a
//   new connection once per request; when that fails the monitor's last
//   picture is the answer of last resort, then errors until the display is back;
// - the monitor layout changes: the layout is read for every picture and a
//   grab whose monitor moved or changed size is made anew;
// - a monitor no longer fits the screen: the request fails, the grab is dropped.
//
// Each grab watches the screen through the Damage extension (when the server
// has it): before every picture the damage gathered since the last one is
// taken from the server, so a picture says which rows changed, and a request
// for changes only is answered without touching the pixels when none did.

#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "request_channel.hpp"
#include "spare_pictures.hpp"
#include "x11_capture_thread.hpp"
#include "x11_xcb.hpp"
#include "zelk/base/log.hpp"
#include "zelk/capture/capture_source.hpp"

namespace zelk::capture {
namespace {

using x11::CaptureRequest;
using x11::kTarget;
using x11::MonitorsRequest;
using x11::Request;
using x11::unavailable;

class X11Source final : public CaptureSource {
 public:
  X11Source(std::shared_ptr<RequestChannel<Request>> channel, std::shared_ptr<SparePictures> spares,
            std::thread thread)
      : channel_(std::move(channel)), spares_(std::move(spares)), thread_(std::move(thread)) {}

  // Lets the thread answer what is queued, then waits for it to end.
  ~X11Source() override {
    channel_->close();
    if (thread_.joinable()) thread_.join();
  }

  asio::awaitable<Result<std::vector<Monitor>>> monitors() override {
    return ask<std::vector<Monitor>>([](auto reply) { return MonitorsRequest{std::move(reply)}; });
  }

  asio::awaitable<Result<CapturedFrame>> capture(std::uint32_t monitor) override {
    return ask<CapturedFrame>([monitor](auto reply) { return CaptureRequest{monitor, false, std::move(reply)}; });
  }

  asio::awaitable<Result<CapturedFrame>> capture_changes(std::uint32_t monitor) override {
    return ask<CapturedFrame>([monitor](auto reply) { return CaptureRequest{monitor, true, std::move(reply)}; });
  }

  void recycle(CapturedFrame frame) override { spares_->give(std::move(frame.data)); }

 private:
  template <class T, class Make>
  asio::awaitable<Result<T>> ask(Make make) {
    auto channel = channel_;
    auto start = [channel, make](Reply<T> reply) {
      Request request = make(std::move(reply));
      if (!channel->send(request)) {
        std::visit([](auto& r) { r.reply.send(std::unexpected(unavailable("capture thread has exited"))); }, request);
      }
    };
    return await_reply<T>(start, unavailable("capture thread dropped request"));
  }

  std::shared_ptr<RequestChannel<Request>> channel_;
  std::shared_ptr<SparePictures> spares_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<CaptureSource>> new_platform_source(const std::string& display) {
  auto channel = std::make_shared<RequestChannel<Request>>();
  auto spares = std::make_shared<SparePictures>();
  std::promise<Result<std::size_t>> ready;
  auto ready_future = ready.get_future();
  std::thread thread;
  try {
    thread = std::thread([display, channel, spares, ready = std::move(ready)]() mutable {
      try {
        x11::run_capture_thread(std::move(display), channel, spares, std::move(ready));
      } catch (const std::exception& e) {
        log::error(kTarget, fmt::format("zelk-capture: capture thread failed: {}", e.what()));
      }
      channel->close();  // later requests fail at once; queued ones drop with their replies
      while (channel->receive()) {
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(unavailable(fmt::format("spawn capture thread: {}", e.what())));
  }
  Result<std::size_t> outcome = std::unexpected(unavailable("capture thread exited before signalling readiness"));
  try {
    outcome = ready_future.get();
  } catch (const std::future_error&) {
  }
  if (!outcome) {
    channel->close();
    thread.join();  // it has nothing left to do
    return std::unexpected(outcome.error());
  }
  log::info(kTarget, fmt::format("zelk-capture: X11 capture ready, {} monitor(s)", *outcome));
  return std::make_unique<X11Source>(std::move(channel), std::move(spares), std::move(thread));
}

}  // namespace zelk::capture
