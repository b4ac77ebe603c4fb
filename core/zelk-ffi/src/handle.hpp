#pragma once
// The reference-counted handles the application holds (ZelkApp,
// ZelkSession): the address of a cell with a strong count and the object.
// The cell is freed when the count reaches zero, on whichever thread drops
// the last reference (the application's release, or the end of a call that
// carried the last one). Each call that receives a handle owns one reference
// for its whole run (HandleRef), so releasing the application's own
// reference during a call never frees the object under it.
//
// The objects behind handles are safe to use from any thread, so calls on one
// handle never wait for one another here.
//
// THREADING: counts change by atomic operations only.

#include <atomic>
#include <cstdint>
#include <utility>

#include "args.hpp"

namespace zelk::ffi {

struct CellHeader {
  std::uint32_t tag;
  std::atomic<std::int64_t> strong{1};
};

// Tags tell the two handle types apart (and catch stale addresses while the
// memory is still ours).
template <class T>
struct HandleTraits;

template <class T>
struct HandleCell : CellHeader {
  template <class... A>
  explicit HandleCell(A&&... a) : CellHeader{HandleTraits<T>::kTag}, object(std::forward<A>(a)...) {}
  T object;
};

void retain_handle(std::uintptr_t address);

template <class T>
HandleCell<T>* checked_cell(std::uintptr_t address) {
  if (address == 0) throw Fault("assertion failed: raw != 0");
  auto* cell = reinterpret_cast<HandleCell<T>*>(address);
  if (cell->tag != HandleTraits<T>::kTag) throw Fault(std::string("not a ") + HandleTraits<T>::kName + " handle");
  return cell;
}

template <class T>
void release_handle(HandleCell<T>* cell) {
  if (cell->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    cell->tag = 0;
    delete cell;
  }
}

// One strong reference, taken over from a call's argument.
template <class T>
class HandleRef {
 public:
  // Faults on 0 and on an address that is no handle of this type.
  static HandleRef adopt(std::uintptr_t address) { return HandleRef(checked_cell<T>(address)); }

  HandleRef(HandleRef&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
  HandleRef& operator=(HandleRef&&) = delete;
  ~HandleRef() { reset(); }

  T& object() const { return cell_->object; }
  void reset() {
    if (cell_ != nullptr) release_handle(std::exchange(cell_, nullptr));
  }

 private:
  explicit HandleRef(HandleCell<T>* cell) : cell_(cell) {}
  HandleCell<T>* cell_;
};

// A new handle with one strong reference, for the application; its size hint is 64.
template <class T, class... A>
std::uintptr_t new_handle(A&&... args) {
  return reinterpret_cast<std::uintptr_t>(new HandleCell<T>(std::forward<A>(args)...));
}

inline constexpr std::int64_t kHandleSizeHint = 64;

}  // namespace zelk::ffi
