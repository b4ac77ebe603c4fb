/*
 * Runs the X11 capture thread. run_capture_thread opens the display, reports the monitor count
 * through the promise, then hands each received request to CaptureThread until the channel is
 * closed and drained. CaptureThread owns the connection and one MonitorGrab per monitor index.
 * Each capture re-reads the layout, rebuilds a grab whose monitor changed, and uses Damage to read
 * only changed rows or to answer a still monitor without reading it. Grabs are always dropped
 * before the connection they were made on. A lost connection is rebuilt once per request, and the
 * last picture is used when reconnecting fails.
 */
#include "x11_capture_thread.hpp"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <map>
#include <optional>

#include <fmt/format.h>

#include "x11_connection.hpp"
#include "x11_monitor_grab.hpp"
#include "zelk/base/log.hpp"
#include "zelk/base/thread_name.hpp"
#include "zelk/capture/input_desktop.hpp"

namespace zelk::capture::x11 {
namespace {

// Marks a failure caused by the X connection itself breaking, so that the caller reconnects
// instead of reporting an error.
struct ConnectionLost {};
using GrabResult = std::variant<CapturedFrame, Error, ConnectionLost>;

class CaptureThread {
 public:
  CaptureThread(std::string display, InputDesktop desktop, std::unique_ptr<Connection> conn,
                std::shared_ptr<SparePictures> spares)
      : display_(std::move(display)), desktop_(std::move(desktop)), conn_(std::move(conn)), spares_(std::move(spares)) {}

  // Reopens the display when there is no connection or it broke, dropping the grabs first because
  // their segments detach through the old connection. A failed reopen is answered with the open
  // error.
  void serve(MonitorsRequest& r) {
    if (!conn_ || conn_->broken()) {
      grabs_.clear();
      conn_.reset();
      auto conn = Connection::open(display_);
      if (!conn) return r.reply.send(std::unexpected(conn.error()));
      conn_ = std::move(*conn);
    }
    r.reply.send(conn_->monitors());
  }

  void serve(CaptureRequest& r) { r.reply.send(capture(r.monitor, r.changes_only)); }

  ~CaptureThread() {
    grabs_.clear();  // segments detach through the connection
    conn_.reset();
  }

 private:
  // The desktop check runs first so stale grabs are gone before any placement. A failed placement
  // is treated as connection loss only if the connection reports broken; otherwise its error, such
  // as NoSuchMonitor, goes back unchanged.
  Result<CapturedFrame> capture(std::uint32_t m, bool changes_only) {
    reset_on_desktop_change();
    if (conn_ && conn_->broken()) return recover(m);
    auto placed = place_grab(m);
    if (!placed) return conn_ && conn_->broken() ? recover(m) : std::unexpected(placed.error());
    auto result = grab_changes(**placed, changes_only);
    if (std::holds_alternative<ConnectionLost>(result)) return recover(m);
    if (auto* err = std::get_if<Error>(&result)) {
      grabs_.erase(m);  // rebind the index on the next request
      return std::unexpected(*err);
    }
    return std::move(std::get<CapturedFrame>(result));
  }

  // The connection broke: rebuild the grab on a new one, once.
  Result<CapturedFrame> recover(std::uint32_t m) {
    log::warn(kTarget, fmt::format("zelk-capture: X connection lost on monitor {}; reconnecting", m));
    // The last picture is taken out before the grabs are cleared, because clearing would discard
    // it.
    std::optional<CapturedFrame> kept;
    if (auto it = grabs_.find(m); it != grabs_.end()) kept = it->second.last_picture();
    grabs_.clear();
    conn_.reset();
    reset_on_desktop_change();
    auto placed = place_grab(m);
    if (!placed) {
      // With nothing kept, the reconnect error is the answer. With a kept picture, the caller gets
      // that picture again instead of an error.
      if (!kept) return std::unexpected(placed.error());
      log::debug(kTarget,
                 fmt::format("zelk-capture: reconnect failed ({}); re-sending last frame", placed.error().message()));
      return std::move(*kept);
    }
    MonitorGrab& grab = **placed;
    // Storing the kept picture in the new grab lets last_picture() below return it if the
    // connection is lost again.
    grab.last_frame = std::move(kept);
    // A new grab's segment holds nothing yet, so the whole monitor is read.
    auto result = grab_frame(grab);
    // No second reconnect is tried, which limits recovery to one attempt per request.
    if (std::holds_alternative<ConnectionLost>(result)) {
      if (auto last = grab.last_picture()) return std::move(*last);
      return std::unexpected(unavailable("X connection lost again after reconnecting"));
    }
    if (auto* err = std::get_if<Error>(&result)) return std::unexpected(*err);
    return std::move(std::get<CapturedFrame>(result));
  }

  // The grab for monitor m as the layout stands now: made on first use, made
  // anew when the monitor moved or changed size since (RandR does not announce
  // every change, so the layout is read for each picture).
  Result<MonitorGrab*> place_grab(std::uint32_t m) {
    if (!conn_) {
      auto conn = Connection::open(display_);
      if (!conn) return std::unexpected(conn.error());
      conn_ = std::move(*conn);
    }
    auto list = conn_->monitors();
    if (!list) return std::unexpected(list.error());
    // An index past the current list drops any grab kept for it and answers NoSuchMonitor.
    if (m >= list->size()) {
      grabs_.erase(m);
      return std::unexpected(Error(CaptureError::no_such_monitor(m)));
    }
    const Monitor& now = (*list)[m];
    if (auto it = grabs_.find(m); it != grabs_.end()) {
      // An unchanged monitor reuses its grab. Otherwise the old grab, whose segment was sized for
      // the old rectangle, is discarded and a new one is built.
      if (it->second.monitor == now) return &it->second;
      log::info(kTarget, fmt::format("zelk-capture: monitor {} is now {}x{} at {},{}; rebinding", m, now.width,
                                     now.height, now.x, now.y));
      grabs_.erase(it);
    }
    MonitorGrab grab{now, nullptr, false, std::nullopt, nullptr, false};
    if (conn_->has_damage()) grab.damage = DamageWatch::create(*conn_);
    const char* how = "plain GetImage";
    if (conn_->has_shm()) {
      std::string why;
      // The segment holds one whole 4-byte-per-pixel picture; for example, 1920×1080 needs
      // 8,294,400 bytes.
      grab.shm = ShmSegment::attach(*conn_, std::size_t{now.width} * now.height * 4, why);
      if (grab.shm) {
        how = "MIT-SHM";
      } else {
        log::debug(kTarget, fmt::format("zelk-capture: MIT-SHM unavailable ({}); using plain GetImage", why));
      }
    }
    log::info(kTarget, fmt::format("zelk-capture: capture prepared for monitor {} ({}x{} at {},{}, {})", m,
                                   now.width, now.height, now.x, now.y, how));
    // Returns a pointer into the map, which stays valid until this entry is erased or grabs_ is
    // cleared.
    return &grabs_.insert_or_assign(m, std::move(grab)).first->second;
  }

  // A picture as the damage since the previous one allows: a still monitor
  // is answered without pixels (changes only) or with a copy of the last
  // picture, a changed one is read with the rows that changed.
  GrabResult grab_changes(MonitorGrab& grab, bool changes_only) {
    // Without Damage, every request reads the whole monitor.
    if (!grab.damage) return grab_frame(grab);
    const auto rows = grab.damage->take(grab.monitor);
    // With no rows from Damage, a broken connection is reported as lost; for any other failure a
    // whole read still gives a correct picture.
    if (!rows) return conn_->broken() ? GrabResult{ConnectionLost{}} : GrabResult{grab_frame(grab)};
    // The first successful read is whole because there is no earlier picture to patch. After that,
    // only non-empty damage triggers a read, limited to those rows.
    if (!grab.read_once || !rows->empty()) {
      auto result = grab.read_once ? grab_frame(grab, *rows) : grab_frame(grab);
      // read_once still holds its value from before this read, so only partial reads get their
      // changed rows set, and the first picture keeps what to_frame gave it.
      if (auto* frame = std::get_if<CapturedFrame>(&result); frame && grab.read_once) frame->changed = *rows;
      // read_once flips only on success, so a failed first read is retried whole.
      if (std::holds_alternative<CapturedFrame>(result)) grab.read_once = true;
      return result;
    }
    if (changes_only) {
      CapturedFrame still = to_frame(nullptr, grab.monitor, {});
      still.changed = kNoRows;
      return still;
    }
    // The copy goes into a spare buffer when one is free; if no copy of the last picture can be
    // made, the monitor is read whole.
    auto last = grab.copy_of_last(spares_->take());
    if (!last) return grab_frame(grab);
    last->changed = kNoRows;
    return std::move(*last);
  }

  // The monitor's picture. With a segment that holds the last picture, only
  // the `rows` that changed since are read from the server into it.
  GrabResult grab_frame(MonitorGrab& grab, RowSpan rows = kAllRows) {
    const Monitor& mon = grab.monitor;
    xcb_connection_t* c = conn_->get();
    // X requests carry 16-bit coordinates and sizes, so the monitor's geometry is narrowed here.
    const auto x = static_cast<std::int16_t>(mon.x);
    const auto y = static_cast<std::int16_t>(mon.y);
    const auto w = static_cast<std::uint16_t>(mon.width);
    const auto h = static_cast<std::uint16_t>(mon.height);
    xcb_generic_error_t* raw_err = nullptr;
    std::optional<CapturedFrame> frame;
    if (grab.shm) {
      RowSpan band{0, h};
      // Only a segment still holding the previous picture can be patched; otherwise, or when
      // rows.within(h) is empty, the full height is read. For example, rows 100–200 on a 1920-wide
      // monitor read 100 rows at offset 1920×4×100 = 768,000.
      if (grab.shm_holds_last && !rows.within(h).empty()) band = rows.within(h);
      const std::size_t row_bytes = std::size_t{w} * 4, offset = row_bytes * band.top;
      // The band is written at its own offset in the segment, so rows outside it keep the previous
      // picture and the segment as a whole becomes the new picture.
      auto cookie = xcb_shm_get_image(c, conn_->root(), x, static_cast<std::int16_t>(y + band.top), w,
                                      static_cast<std::uint16_t>(band.bottom - band.top), ~0u,
                                      XCB_IMAGE_FORMAT_Z_PIXMAP, grab.shm->id(), static_cast<std::uint32_t>(offset));
      XcbPtr<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookie, &raw_err));
      // A server that answers writes the segment; one that fails or went away
      // has left the last picture in it.
      if (reply) grab.shm_holds_last = false;
      // A short reply gives no frame and leaves shm_holds_last false, so the next read is whole.
      if (reply && reply->size >= row_bytes * (band.bottom - band.top)) {
        frame = to_frame(grab.shm->data(), mon, spares_->take());
      }
    } else {
      auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn_->root(), x, y, w, h, ~0u);
      XcbPtr<xcb_get_image_reply_t> reply(xcb_get_image_reply(c, cookie, &raw_err));
      if (reply && static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) >= std::size_t{w} * h * 4) {
        frame = to_frame(xcb_get_image_data(reply.get()), mon, spares_->take());
      }
    }
    // Wrapping the error here frees it on every return path below.
    XcbPtr<xcb_generic_error_t> err(raw_err);
    // A broken connection takes precedence over an X error or a short image, so the caller
    // reconnects rather than failing.
    if (conn_->broken()) return ConnectionLost{};
    if (!frame) {
      return unavailable(err ? fmt::format("GetImage monitor {}: X error {}", mon.index, err->error_code)
                             : fmt::format("GetImage monitor {}: short image", mon.index));
    }
    // With a segment, the last picture lives in the segment and no copy is kept; without one, a
    // copy of the frame is kept as the last picture.
    if (grab.shm) {
      grab.shm_holds_last = true;
      grab.last_frame.reset();
    } else {
      grab.last_frame = *frame;
    }
    return std::move(*frame);
  }

  // When follow_input_desktop reports a newly attached desktop, the grabs made before it are
  // dropped and rebuilt on next use; the connection is kept.
  void reset_on_desktop_change() {
    if (follow_input_desktop(desktop_)) {
      log::info("zelk_capture::x11::desktop", "zelk-capture: attached to input desktop " + *desktop_.name);
      if (!grabs_.empty()) {
        log::info(kTarget, fmt::format("zelk-capture: dropping {} grab(s) bound to the previous desktop",
                                       grabs_.size()));
        grabs_.clear();
      }
    }
  }

  std::string display_;
  InputDesktop desktop_;
  std::unique_ptr<Connection> conn_;
  // One grab per requested monitor index; it is emptied whenever the connection is replaced or the
  // desktop changes.
  std::map<std::uint32_t, MonitorGrab> grabs_;
  // Shared with the owner, which hands back buffers of consumed pictures for reuse as storage for
  // new frames.
  std::shared_ptr<SparePictures> spares_;
};

}  // namespace

void run_capture_thread(std::string display, std::shared_ptr<RequestChannel<Request>> channel,
                        std::shared_ptr<SparePictures> spares, std::promise<Result<std::size_t>> ready) {
  zelk::name_this_thread("zelk-capture");
  InputDesktop first;
  // Following is tried before the display is opened, and the resulting desktop state is moved into
  // CaptureThread.
  if (follow_input_desktop(first)) {
    log::info("zelk_capture::x11::desktop", "zelk-capture: attached to input desktop " + *first.name);
  }
  // The connection that counted the monitors becomes the thread's connection. On failure the
  // promise carries the error and the thread returns without serving the channel.
  auto conn = Connection::open(display);
  if (!conn) {
    ready.set_value(std::unexpected(conn.error()));
    return;
  }
  auto list = (*conn)->monitors();
  if (!list) {
    ready.set_value(std::unexpected(list.error()));
    return;
  }
  CaptureThread thread(std::move(display), std::move(first), std::move(*conn), std::move(spares));
  // The count is the layout at start; each later request reads the layout again.
  ready.set_value(list->size());
  // receive() blocks and returns nothing only once the channel is closed and empty, so every
  // request queued before close is served.
  while (auto request = channel->receive()) {
    std::visit([&](auto& r) { thread.serve(r); }, *request);
  }
  log::debug(kTarget, "zelk-capture: X11 capture thread exiting");
}

}  // namespace zelk::capture::x11
