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

#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "request_channel.hpp"
#include "zelk/base/log.hpp"
#include "zelk/base/thread_name.hpp"
#include "zelk/capture/capture_source.hpp"
#include "zelk/capture/input_desktop.hpp"

namespace zelk::capture {
namespace {

constexpr std::string_view kTarget = "zelk_capture::x11";

using capture::CapturedFrame;

struct MonitorsRequest {
  Reply<std::vector<Monitor>> reply;
};
struct CaptureRequest {
  std::uint32_t monitor;
  bool changes_only;  // a still monitor is answered without pixels
  Reply<CapturedFrame> reply;
};
using Request = std::variant<MonitorsRequest, CaptureRequest>;

Error unavailable(std::string text) { return Error(CaptureError::unavailable(std::move(text))); }

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }  // xcb replies are malloc'd
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

// One connection to the display and what the thread learnt about it.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::string& display) {
    auto conn = std::unique_ptr<Connection>(new Connection);
    int screen_number = 0;
    conn->c_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    if (xcb_connection_has_error(conn->c_)) {
      const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
      return std::unexpected(unavailable(fmt::format("cannot open X display \"{}\"", name ? name : "")));
    }
    const xcb_setup_t* setup = xcb_get_setup(conn->c_);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return std::unexpected(unavailable("X display has no screen"));
    const xcb_screen_t* screen = it.data;
    conn->root_ = screen->root;
    conn->root_width_ = screen->width_in_pixels;
    conn->root_height_ = screen->height_in_pixels;
    if (auto err = conn->check_pixel_format(setup, screen)) return std::unexpected(*err);
    conn->query_extensions();
    return conn;
  }

  ~Connection() { xcb_disconnect(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }
  bool has_shm() const { return shm_; }
  bool has_damage() const { return damage_; }

  // Monitors from RandR (1.5 and later), else the whole screen as one.
  // Rectangles are clipped to the screen; primary is RandR's primary, or the
  // monitor at the screen's origin when RandR names none.
  Result<std::vector<Monitor>> monitors() {
    std::vector<Monitor> list;
    if (randr_monitors_) {
      auto cookie = xcb_randr_get_monitors(c_, root_, 1);
      XcbPtr<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(c_, cookie, nullptr));
      if (!reply) {
        if (broken()) return std::unexpected(unavailable("X connection lost"));
      } else {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
          add_clipped(list, it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0);
        }
      }
    }
    if (list.empty()) add_clipped(list, 0, 0, root_width_, root_height_, true);
    bool any_primary = false;
    for (const auto& m : list) any_primary |= m.primary;
    if (!any_primary) {
      for (auto& m : list) m.primary = m.x == 0 && m.y == 0;
    }
    return list;
  }

 private:
  Connection() = default;

  std::optional<Error> check_pixel_format(const xcb_setup_t* setup, const xcb_screen_t* screen) {
    std::uint8_t bpp = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
      if (f.data->depth == screen->root_depth) bpp = f.data->bits_per_pixel;
    }
    const xcb_visualtype_t* visual = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && !visual; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == screen->root_visual) visual = v.data;
      }
    }
    const bool bgrx = bpp == 32 && visual != nullptr && visual->red_mask == 0xff0000 &&
                      visual->green_mask == 0xff00 && visual->blue_mask == 0xff &&
                      setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    if (!bgrx) {
      return unavailable(
          fmt::format("unsupported screen format: depth {}, {} bits per pixel", screen->root_depth, bpp));
    }
    return std::nullopt;
  }

  void query_extensions() {
    if (const auto* ext = xcb_get_extension_data(c_, &xcb_randr_id); ext && ext->present) {
      auto cookie = xcb_randr_query_version(c_, 1, 5);
      XcbPtr<xcb_randr_query_version_reply_t> v(xcb_randr_query_version_reply(c_, cookie, nullptr));
      if (v) {
        randr_monitors_ = v->major_version > 1 || v->minor_version >= 5;
      }
    }
    if (const auto* ext = xcb_get_extension_data(c_, &xcb_shm_id); ext && ext->present) {
      XcbPtr<xcb_shm_query_version_reply_t> v(
          xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
      shm_ = v != nullptr;
    }
    // Damage hands over its regions as XFixes regions; both want their
    // version asked before use.
    const auto* damage = xcb_get_extension_data(c_, &xcb_damage_id);
    const auto* xfixes = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (damage && damage->present && xfixes && xfixes->present) {
      XcbPtr<xcb_xfixes_query_version_reply_t> fv(
          xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 2, 0), nullptr));
      XcbPtr<xcb_damage_query_version_reply_t> dv(
          xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
      damage_ = fv && dv && fv->major_version >= 2;
    }
  }

  void add_clipped(std::vector<Monitor>& list, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                   bool primary) const {
    const std::int64_t left = std::max<std::int64_t>(x, 0);
    const std::int64_t top = std::max<std::int64_t>(y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{x} + w, root_width_);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{y} + h, root_height_);
    if (right <= left || bottom <= top) return;
    list.push_back(Monitor{static_cast<std::uint32_t>(list.size()), static_cast<std::uint32_t>(right - left),
                           static_cast<std::uint32_t>(bottom - top), primary, static_cast<std::int32_t>(left),
                           static_cast<std::int32_t>(top)});
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::uint32_t root_width_ = 0;
  std::uint32_t root_height_ = 0;
  bool randr_monitors_ = false;
  bool shm_ = false;
  bool damage_ = false;
};

// The screen's damage since it was last taken, gathered by the server on the
// root window. Reports come as a single event when the damage stops being
// empty; they are only drained, the region is asked for with each picture.
class DamageWatch {
 public:
  static std::unique_ptr<DamageWatch> create(Connection& conn) {
    auto watch = std::unique_ptr<DamageWatch>(new DamageWatch);
    xcb_connection_t* c = conn.get();
    watch->conn_ = c;
    watch->region_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, watch->region_, 0, nullptr);
    watch->damage_ = xcb_generate_id(c);
    XcbPtr<xcb_generic_error_t> err(xcb_request_check(
        c, xcb_damage_create_checked(c, watch->damage_, conn.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
    if (err || conn.broken()) {
      xcb_xfixes_destroy_region(c, watch->region_);
      watch->conn_ = nullptr;
      return nullptr;
    }
    return watch;
  }

  ~DamageWatch() {
    if (conn_ && !xcb_connection_has_error(conn_)) {
      xcb_damage_destroy(conn_, damage_);
      xcb_xfixes_destroy_region(conn_, region_);
      xcb_flush(conn_);
    }
  }
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;

  // The rows of monitor `m` damaged since the last call, which empties the
  // damage; none when the server did not answer (the caller then finds the
  // connection broken). Taken before the picture is read, so a change landing
  // in between is in this picture and again in the next span.
  std::optional<RowSpan> take(const Monitor& m) {
    xcb_damage_subtract(conn_, damage_, XCB_NONE, region_);
    XcbPtr<xcb_xfixes_fetch_region_reply_t> reply(
        xcb_xfixes_fetch_region_reply(conn_, xcb_xfixes_fetch_region(conn_, region_), nullptr));
    while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(conn_)}) {
    }
    if (!reply) return std::nullopt;
    RowSpan rows = kNoRows;
    const std::int64_t left = m.x, right = std::int64_t{m.x} + m.width;
    const std::int64_t top = m.y, bottom = std::int64_t{m.y} + m.height;
    for (auto it = xcb_xfixes_fetch_region_rectangles_iterator(reply.get()); it.rem > 0;
         xcb_rectangle_next(&it)) {
      const xcb_rectangle_t& r = *it.data;
      const std::int64_t r_top = std::max<std::int64_t>(r.y, top);
      const std::int64_t r_bottom = std::min<std::int64_t>(std::int64_t{r.y} + r.height, bottom);
      if (std::int64_t{r.x} + r.width <= left || r.x >= right || r_bottom <= r_top) continue;
      rows = unite(rows, {static_cast<std::uint32_t>(r_top - top), static_cast<std::uint32_t>(r_bottom - top)});
    }
    return rows;
  }

 private:
  DamageWatch() = default;
  xcb_connection_t* conn_ = nullptr;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
};

// A System V shared-memory segment attached to the server. It is marked for
// removal as soon as the server has it, so nothing outlives the process.
class ShmSegment {
 public:
  static std::unique_ptr<ShmSegment> attach(Connection& conn, std::size_t size, std::string& why) {
    auto seg = std::unique_ptr<ShmSegment>(new ShmSegment);
    seg->size_ = size;
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
      why = fmt::format("shmget: {}", std::strerror(errno));
      return nullptr;
    }
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      why = fmt::format("shmat: {}", std::strerror(errno));
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    seg->addr_ = static_cast<std::uint8_t*>(addr);
    seg->conn_ = conn.get();
    seg->id_ = xcb_generate_id(conn.get());
    XcbPtr<xcb_generic_error_t> err(
        xcb_request_check(conn.get(), xcb_shm_attach_checked(conn.get(), seg->id_, static_cast<std::uint32_t>(id), 0)));
    shmctl(id, IPC_RMID, nullptr);
    if (err || conn.broken()) {
      why = err ? fmt::format("ShmAttach: X error {}", err->error_code) : "X connection lost";
      seg->conn_ = nullptr;
      return nullptr;
    }
    return seg;
  }

  ~ShmSegment() {
    if (conn_ && !xcb_connection_has_error(conn_)) {
      xcb_shm_detach(conn_, id_);
      xcb_flush(conn_);
    }
    if (addr_) shmdt(addr_);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  xcb_shm_seg_t id() const { return id_; }
  const std::uint8_t* data() const { return addr_; }
  std::size_t size() const { return size_; }

 private:
  ShmSegment() = default;
  xcb_connection_t* conn_ = nullptr;
  xcb_shm_seg_t id_ = 0;
  std::uint8_t* addr_ = nullptr;
  std::size_t size_ = 0;
};

struct ConnectionLost {};
using GrabResult = std::variant<CapturedFrame, Error, ConnectionLost>;

// Buffers of pictures the owner has handed back, for the capture thread's
// next pictures. Filled from the owner's thread, emptied on the capture
// thread; two are enough for a picture being encoded and one being captured.
class SparePictures {
 public:
  void give(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    if (spares_.size() < kKept) spares_.push_back(std::move(bytes));
  }
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mu_);
    if (spares_.empty()) return {};
    auto bytes = std::move(spares_.back());
    spares_.pop_back();
    return bytes;
  }

 private:
  static constexpr std::size_t kKept = 2;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> spares_;
};

CapturedFrame to_frame(const std::uint8_t* src, const Monitor& m, std::vector<std::uint8_t> storage = {});

// One captured monitor: the rectangle its index was bound to when the grab
// was made, the segment its pictures arrive in and the last picture. With a
// segment the last picture stays in it until the next grab, so it is copied
// out only when asked for, not with every frame.
struct MonitorGrab {
  Monitor monitor;
  std::unique_ptr<ShmSegment> shm;  // none: plain GetImage
  bool shm_holds_last = false;
  std::optional<CapturedFrame> last_frame;  // plain GetImage, or carried over from an earlier grab
  std::unique_ptr<DamageWatch> damage;      // none: every picture counts as changed throughout
  bool read_once = false;                   // a picture was read from the server through this grab

  std::optional<CapturedFrame> last_picture() {
    if (shm && shm_holds_last) return to_frame(shm->data(), monitor);
    return std::move(last_frame);
  }
  // A copy of the last picture read, keeping it for later.
  std::optional<CapturedFrame> copy_of_last(std::vector<std::uint8_t> storage) const {
    if (shm && shm_holds_last) return to_frame(shm->data(), monitor, std::move(storage));
    return last_frame;
  }
};

// Copies X's BGRX rows into a tightly packed Bgra8 picture with opaque alpha.
CapturedFrame to_frame(const std::uint8_t* src, const Monitor& m, std::vector<std::uint8_t> storage) {
  CapturedFrame f;
  f.data = std::move(storage);
  f.width = m.width;
  f.height = m.height;
  f.stride = m.width * 4;
  f.monitor = m.index;
  f.format = capture::PixelFormat::Bgra8;
  f.origin_x = m.x;
  f.origin_y = m.y;
  if (src == nullptr) return f;  // the layout alone
  const std::size_t pixels = std::size_t{m.width} * m.height;
  f.data.resize(pixels * 4);
  std::uint8_t* dst = f.data.data();
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t px;
    std::memcpy(&px, src + i * 4, 4);
    px |= 0xff000000u;
    std::memcpy(dst + i * 4, &px, 4);
  }
  return f;
}

class CaptureThread {
 public:
  CaptureThread(std::string display, InputDesktop desktop, std::unique_ptr<Connection> conn,
                std::shared_ptr<SparePictures> spares)
      : display_(std::move(display)), desktop_(std::move(desktop)), conn_(std::move(conn)), spares_(std::move(spares)) {}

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
    std::optional<CapturedFrame> kept;
    if (auto it = grabs_.find(m); it != grabs_.end()) kept = it->second.last_picture();
    grabs_.clear();
    conn_.reset();
    reset_on_desktop_change();
    auto placed = place_grab(m);
    if (!placed) {
      if (!kept) return std::unexpected(placed.error());
      log::debug(kTarget,
                 fmt::format("zelk-capture: reconnect failed ({}); re-sending last frame", placed.error().message()));
      return std::move(*kept);
    }
    MonitorGrab& grab = **placed;
    grab.last_frame = std::move(kept);
    auto result = grab_frame(grab);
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
    if (m >= list->size()) {
      grabs_.erase(m);
      return std::unexpected(Error(CaptureError::no_such_monitor(m)));
    }
    const Monitor& now = (*list)[m];
    if (auto it = grabs_.find(m); it != grabs_.end()) {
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
      grab.shm = ShmSegment::attach(*conn_, std::size_t{now.width} * now.height * 4, why);
      if (grab.shm) {
        how = "MIT-SHM";
      } else {
        log::debug(kTarget, fmt::format("zelk-capture: MIT-SHM unavailable ({}); using plain GetImage", why));
      }
    }
    log::info(kTarget, fmt::format("zelk-capture: capture prepared for monitor {} ({}x{} at {},{}, {})", m,
                                   now.width, now.height, now.x, now.y, how));
    return &grabs_.insert_or_assign(m, std::move(grab)).first->second;
  }

  // A picture as the damage since the previous one allows: a still monitor
  // is answered without pixels (changes only) or with a copy of the last
  // picture, a changed one is read with the rows that changed.
  GrabResult grab_changes(MonitorGrab& grab, bool changes_only) {
    if (!grab.damage) return grab_frame(grab);
    const auto rows = grab.damage->take(grab.monitor);
    if (!rows) return conn_->broken() ? GrabResult{ConnectionLost{}} : GrabResult{grab_frame(grab)};
    if (!grab.read_once || !rows->empty()) {
      auto result = grab.read_once ? grab_frame(grab, *rows) : grab_frame(grab);
      if (auto* frame = std::get_if<CapturedFrame>(&result); frame && grab.read_once) frame->changed = *rows;
      if (std::holds_alternative<CapturedFrame>(result)) grab.read_once = true;
      return result;
    }
    if (changes_only) {
      CapturedFrame still = to_frame(nullptr, grab.monitor, {});
      still.changed = kNoRows;
      return still;
    }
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
    const auto x = static_cast<std::int16_t>(mon.x);
    const auto y = static_cast<std::int16_t>(mon.y);
    const auto w = static_cast<std::uint16_t>(mon.width);
    const auto h = static_cast<std::uint16_t>(mon.height);
    xcb_generic_error_t* raw_err = nullptr;
    std::optional<CapturedFrame> frame;
    if (grab.shm) {
      RowSpan band{0, h};
      if (grab.shm_holds_last && !rows.within(h).empty()) band = rows.within(h);
      const std::size_t row_bytes = std::size_t{w} * 4, offset = row_bytes * band.top;
      auto cookie = xcb_shm_get_image(c, conn_->root(), x, static_cast<std::int16_t>(y + band.top), w,
                                      static_cast<std::uint16_t>(band.bottom - band.top), ~0u,
                                      XCB_IMAGE_FORMAT_Z_PIXMAP, grab.shm->id(), static_cast<std::uint32_t>(offset));
      XcbPtr<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookie, &raw_err));
      // A server that answers writes the segment; one that fails or went away
      // has left the last picture in it.
      if (reply) grab.shm_holds_last = false;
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
    XcbPtr<xcb_generic_error_t> err(raw_err);
    if (conn_->broken()) return ConnectionLost{};
    if (!frame) {
      return unavailable(err ? fmt::format("GetImage monitor {}: X error {}", mon.index, err->error_code)
                             : fmt::format("GetImage monitor {}: short image", mon.index));
    }
    if (grab.shm) {
      grab.shm_holds_last = true;
      grab.last_frame.reset();
    } else {
      grab.last_frame = *frame;
    }
    return std::move(*frame);
  }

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
  std::map<std::uint32_t, MonitorGrab> grabs_;
  std::shared_ptr<SparePictures> spares_;
};

void run_capture_thread(std::string display, std::shared_ptr<RequestChannel<Request>> channel,
                        std::shared_ptr<SparePictures> spares, std::promise<Result<std::size_t>> ready) {
  zelk::name_this_thread("zelk-capture");
  InputDesktop first;
  if (follow_input_desktop(first)) {
    log::info("zelk_capture::x11::desktop", "zelk-capture: attached to input desktop " + *first.name);
  }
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
  ready.set_value(list->size());
  while (auto request = channel->receive()) {
    std::visit([&](auto& r) { thread.serve(r); }, *request);
  }
  log::debug(kTarget, "zelk-capture: X11 capture thread exiting");
}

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
        run_capture_thread(std::move(display), channel, spares, std::move(ready));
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
