#pragma once
// What crosses the C interface as arguments, taken over and checked: byte
// buffers (texts and event sinks), the permissions box, the quality index
// and bools. A bad argument is a Fault, which the export frame answers with a
// fault reply; it never reaches an operation.
//
// Taking over never fails: take() adopts the record and its bytes at once
// (so nothing leaks when a later check faults); decoding checks them.
//
// THREADING: plain values.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "zelk/wire/control_msg.hpp"
#include "zelk_ffi.h"

namespace zelk::ffi {

// A broken argument or invariant: answered with a fault reply whose text is what().
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A byte buffer taken over from the application.
class OwnedBuffer {
 public:
  OwnedBuffer() = default;
  explicit OwnedBuffer(zk_byte_buffer* buffer);
  OwnedBuffer(OwnedBuffer&& other) noexcept;
  OwnedBuffer& operator=(OwnedBuffer&& other) noexcept;
  ~OwnedBuffer();

  // The bytes as UTF-8 text. Faults: a null buffer, a negative length, a
  // null data pointer with a length, bytes that are not UTF-8, a NUL byte.
  std::string text() const;

 private:
  void reset();
  bool present_ = false;
  std::uint8_t* data_ = nullptr;
  std::int32_t len_ = 0;
};

// The five-byte permissions box, taken over.
class OwnedPermissions {
 public:
  explicit OwnedPermissions(std::uint8_t* box) : box_(box) {}
  OwnedPermissions(OwnedPermissions&& other) noexcept : box_(other.box_) { other.box_ = nullptr; }
  OwnedPermissions& operator=(OwnedPermissions&&) = delete;
  ~OwnedPermissions();
  // Faults on a null box.
  net::Permissions flags() const;

 private:
  std::uint8_t* box_;
};

enum class Quality : std::uint8_t { Speed = 0, Balanced = 1, Quality = 2 };

// 0, 1, 2; anything else faults.
Quality quality_from_index(std::int32_t index);
// The preset's value on the wire (1, 2, 3).
std::int32_t wire_quality(Quality quality);

// An event sink's port: optional sign and decimal digits; anything else faults.
std::int64_t parse_sink_port(const std::string& text);

// The allocation behind zelkapp_new_byte_buffer.
zk_byte_buffer* new_byte_buffer(std::int32_t len);

}  // namespace zelk::ffi
