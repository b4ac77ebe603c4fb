#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "x11_connection.hpp"

namespace zelk::capture::x11 {

// A System V shared-memory segment attached to the server. It is marked for
// removal as soon as the server has it, so nothing outlives the process.
class ShmSegment {
 public:
  static std::unique_ptr<ShmSegment> attach(Connection& conn, std::size_t size, std::string& why);

  ~ShmSegment();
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

}  // namespace zelk::capture::x11
