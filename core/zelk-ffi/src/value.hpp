#pragma once
// Message values as the C interface hands them over (zk_value trees, see
// zelk_ffi.h), built and owned on the C++ side by Value, and the reply shapes
// every answer takes.
//
// A Value owns its whole tree, external byte lists included, until it is
// released to the caller (release()) or posted (post.hpp). Frame pixels move
// in as an external byte list: the vector becomes the buffer the receiver
// adopts, without a copy.
//
// THREADING: a Value is a plain owned object; build it on one thread, hand it
// to another.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "zelk_ffi.h"

namespace zelk::ffi {

enum class ExternalBytes { Release, Keep };

// Frees a tree: every node, and every external byte list unless `external`
// is Keep (the receiver adopted them).
void free_value(zk_value* value, ExternalBytes external);

class Value {
 public:
  Value() = default;
  explicit Value(zk_value* raw) : raw_(raw) {}
  Value(Value&& other) noexcept : raw_(other.raw_) { other.raw_ = nullptr; }
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { free_value(raw_, ExternalBytes::Release); }

  static Value null();
  static Value boolean(bool b);
  static Value i32(std::int32_t v);
  static Value i64(std::int64_t v);
  static Value f64(double v);
  // A text that holds a NUL character cannot cross as a C string: it becomes the empty text.
  static Value text(std::string_view s);
  static Value list(std::vector<Value> items);
  // Empty: a copied byte list; otherwise the vector itself, handed over as an external byte list.
  static Value bytes(std::vector<std::uint8_t> data);

  const zk_value* get() const { return raw_; }
  zk_value* release() {
    auto* r = raw_;
    raw_ = nullptr;
    return r;
  }

 private:
  zk_value* raw_ = nullptr;
};

// Replies: [0, payload], [1, text], [2], [3, text].
Value success(Value payload);
Value error_reply(std::string_view text);
Value end_of_stream();
Value fault_reply(std::string_view text);

}  // namespace zelk::ffi
