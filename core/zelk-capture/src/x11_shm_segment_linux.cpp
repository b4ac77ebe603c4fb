/*
 * Creates a private System V segment, maps it here, then has the X server attach it with a checked
 * request. On each failure the reason goes into `why` and null is returned, with anything already
 * mapped undone by the destructor.
 */
#include "x11_shm_segment.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zelk::capture::x11 {

std::unique_ptr<ShmSegment> ShmSegment::attach(Connection& conn, std::size_t size, std::string& why) {
  auto seg = std::unique_ptr<ShmSegment>(new ShmSegment);
  seg->size_ = size;
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) {
    why = fmt::format("shmget: {}", std::strerror(errno));
    return nullptr;
  }
  void* addr = shmat(id, nullptr, 0);
  // shmat signals failure with (void*)-1, not null.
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
  // The reply has been waited for, so the server is attached; removal then takes effect once both
  // sides detach.
  shmctl(id, IPC_RMID, nullptr);
  if (err || conn.broken()) {
    why = err ? fmt::format("ShmAttach: X error {}", err->error_code) : "X connection lost";
    // No server attachment to undo, so the destructor only unmaps locally.
    seg->conn_ = nullptr;
    return nullptr;
  }
  return seg;
}

ShmSegment::~ShmSegment() {
  // A detach request is only sent over a connection still usable.
  if (conn_ && !xcb_connection_has_error(conn_)) {
    xcb_shm_detach(conn_, id_);
    xcb_flush(conn_);
  }
  if (addr_) shmdt(addr_);
}

}  // namespace zelk::capture::x11
