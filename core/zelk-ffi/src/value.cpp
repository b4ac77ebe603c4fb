/*
 * Builds zk_value trees with calloc and malloc so the C side can read them, and frees them again
 * through free_value. Each Value factory gets one zeroed node from node(), fills its union member
 * and wraps it in a Value, whose destructor and move assignment call free_value with Release.
 * list() moves its children's ownership into a calloc'd pointer array. A non-empty byte vector
 * becomes an external byte list whose peer is a heap vector, handed back to the shared
 * PixelBufferPool by release_pixels. The reply helpers put an i32 action at the head of a list,
 * with the payload second when there is one.
 */
#include "value.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "zelk/core/pixel_buffer_pool.hpp"

namespace zelk::ffi {
namespace {

// calloc zeroes the node, so any union member the factory does not set reads as zero or null.
zk_value* node(zk_kind kind) {
  auto* v = static_cast<zk_value*>(std::calloc(1, sizeof(zk_value)));
  if (v == nullptr) throw std::bad_alloc();
  v->kind = kind;
  return v;
}

// The peer of an external byte list: the vector whose storage the receiver
// uses. Its storage goes back to the pool the next picture is made in.
void release_pixels(void* peer) {
  // The move hands the vector's storage to the pool; delete then frees only the heap-allocated
  // vector object that held it.
  auto* pixels = static_cast<std::vector<std::uint8_t>*>(peer);
  core::PixelBufferPool::shared().give_back(std::move(*pixels));
  delete pixels;
}

}  // namespace

// Frees children first, then the item array, then the node itself, passing `external` down so
// nested external lists follow the same rule. A null tree returns at once, so an emptied Value
// costs nothing to destroy.
void free_value(zk_value* value, ExternalBytes external) {
  if (value == nullptr) return;
  switch (value->kind) {
    case ZK_TEXT: std::free(value->v.text); break;
    case ZK_LIST:
      for (intptr_t i = 0; i < value->v.list.len; ++i) free_value(value->v.list.items[i], external);
      std::free(value->v.list.items);
      break;
    case ZK_BYTES: std::free(value->v.bytes.data); break;
    case ZK_EXT_BYTES:
      // A null release pointer is skipped, and the node is freed below in both modes.
      if (external == ExternalBytes::Release && value->v.ext.release != nullptr) value->v.ext.release(value->v.ext.peer);
      break;
    default: break;
  }
  std::free(value);
}

// The guard keeps self-assignment from freeing the tree it would then take; otherwise the current
// tree is freed before the other is adopted.
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    free_value(raw_, ExternalBytes::Release);
    raw_ = other.raw_;
    other.raw_ = nullptr;
  }
  return *this;
}

Value Value::null() { return Value(node(ZK_NULL)); }

Value Value::boolean(bool b) {
  Value v(node(ZK_BOOL));
  v.raw_->v.b = b;
  return v;
}

Value Value::i32(std::int32_t i) {
  Value v(node(ZK_I32));
  v.raw_->v.i32 = i;
  return v;
}

Value Value::i64(std::int64_t i) {
  Value v(node(ZK_I64));
  v.raw_->v.i64 = i;
  return v;
}

Value Value::f64(double d) {
  Value v(node(ZK_F64));
  v.raw_->v.f64 = d;
  return v;
}

Value Value::text(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) s = {};
  Value v(node(ZK_TEXT));
  // The extra byte holds the terminator, so even the empty text gets a one-byte buffer and v.text
  // is never null.
  auto* copy = static_cast<char*>(std::malloc(s.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  if (!s.empty()) std::memcpy(copy, s.data(), s.size());
  copy[s.size()] = '\0';
  v.raw_->v.text = copy;
  return v;
}

Value Value::list(std::vector<Value> items) {
  Value v(node(ZK_LIST));
  // One slot is allocated for an empty list so items is never null; len still records 0.
  auto** array = static_cast<zk_value**>(std::calloc(items.empty() ? 1 : items.size(), sizeof(zk_value*)));
  if (array == nullptr) throw std::bad_alloc();
  // release() moves each child into the array. The emptied Values left in `items` free nothing
  // when the vector is destroyed. If calloc throws first, they still own their children.
  for (std::size_t i = 0; i < items.size(); ++i) array[i] = items[i].release();
  v.raw_->v.list.items = array;
  v.raw_->v.list.len = static_cast<intptr_t>(items.size());
  return v;
}

Value Value::bytes(std::vector<std::uint8_t> data) {
  // An empty vector allocates nothing: data is null and len 0.
  if (data.empty()) {
    Value v(node(ZK_BYTES));
    v.raw_->v.bytes.data = nullptr;
    v.raw_->v.bytes.len = 0;
    return v;
  }
  Value v(node(ZK_EXT_BYTES));
  // Moving the vector onto the heap keeps its buffer at the same address, so ext.data points at
  // the caller's own pixels.
  auto* peer = new std::vector<std::uint8_t>(std::move(data));
  v.raw_->v.ext.len = static_cast<intptr_t>(peer->size());
  v.raw_->v.ext.data = peer->data();
  v.raw_->v.ext.peer = peer;
  v.raw_->v.ext.release = release_pixels;
  return v;
}

namespace {
Value reply(std::int32_t action, Value payload) {
  std::vector<Value> items;
  items.push_back(Value::i32(action));
  items.push_back(std::move(payload));
  return Value::list(std::move(items));
}
}  // namespace

Value success(Value payload) { return reply(0, std::move(payload)); }
Value error_reply(std::string_view text) { return reply(1, Value::text(text)); }
Value fault_reply(std::string_view text) { return reply(3, Value::text(text)); }

// Only the action: a one-item list [2].
Value end_of_stream() {
  std::vector<Value> items;
  items.push_back(Value::i32(2));
  return Value::list(std::move(items));
}

}  // namespace zelk::ffi
