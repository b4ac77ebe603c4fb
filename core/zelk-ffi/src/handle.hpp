#pragma once
// The reference-counted handles the application holds (ZelkApp,
// ZelkSession): the address of a cell with a strong count and the object.
// The cell is freed when the count reaches zero, on whichever thread drops
// the last reference (the application's release, or the end of a call that
// carried the last one). Each call that receives a handle owns one reference
// for its whole run (HandleRef), so releasing the application's own
// reference during a call never frees the object under it.
//
// Every live cell is listed in a process-wide registry with its type. An
// address is only ever read as a cell after the registry has vouched for it,
// so a released handle, a made-up number or a handle of the other type is a
// fault (or, for retain and release, ignored), never a read of memory that
// is not a live cell.
//
// The objects behind handles are safe to use from any thread, so calls on one
// handle never wait for one another here.
//
// THREADING: the registry's lock is held for a lookup and a count change
// only; the object is destroyed outside it.

#include <cstdint>
#include <string>
#include <utility>

#include "args.hpp"

namespace zelk::ffi {

struct CellHeader {
  std::uint32_t tag;
  std::int64_t strong = 1;  // changed under the registry's lock only
  void (*destroy)(CellHeader*);
};

// Tags tell the two handle types apart.
template <class T>
struct HandleTraits;

template <class T>
struct HandleCell : CellHeader {
  template <class... A>
  explicit HandleCell(A&&... a)
      : CellHeader{HandleTraits<T>::kTag, 1, [](CellHeader* c) { delete static_cast<HandleCell*>(c); }},
        object(std::forward<A>(a)...) {}
  T object;
};

namespace registry {
// Lists a new cell with its one reference.
void add(CellHeader* cell);
// The live cell at `address` of type `tag`; nullptr when there is none. Its count is unchanged.
CellHeader* find(std::uintptr_t address, std::uint32_t tag);
// One more reference to a live cell of type `tag`; false (nothing changed) when there is none.
bool retain(std::uintptr_t address, std::uint32_t tag);
// One reference less; the cell is unlisted and destroyed when that was the last. False
// (nothing changed) when no live cell of type `tag` is at `address`.
bool release(std::uintptr_t address, std::uint32_t tag);
// Any live cell at `address`, whatever its type (the retain exports share one body).
bool retain_any(std::uintptr_t address);
}  // namespace registry

// The retain export's body: one more reference to a live handle of either type; anything else is ignored.
void retain_handle(std::uintptr_t address);

template <class T>
HandleCell<T>* checked_cell(std::uintptr_t address) {
  if (address == 0) throw Fault("assertion failed: raw != 0");
  auto* cell = registry::find(address, HandleTraits<T>::kTag);
  if (cell == nullptr) throw Fault(std::string("not a live ") + HandleTraits<T>::kName + " handle");
  return static_cast<HandleCell<T>*>(cell);
}

template <class T>
void release_handle(HandleCell<T>* cell) {
  registry::release(reinterpret_cast<std::uintptr_t>(static_cast<CellHeader*>(cell)), HandleTraits<T>::kTag);
}

// The release export's body: ignores anything that is not a live handle of this type.
template <class T>
void release_handle_address(std::uintptr_t address) {
  if (address != 0) registry::release(address, HandleTraits<T>::kTag);
}

// One strong reference, taken over from a call's argument.
template <class T>
class HandleRef {
 public:
  // Faults on 0 and on an address that is no live handle of this type.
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
  auto* cell = new HandleCell<T>(std::forward<A>(args)...);
  registry::add(cell);
  return reinterpret_cast<std::uintptr_t>(static_cast<CellHeader*>(cell));
}

inline constexpr std::int64_t kHandleSizeHint = 64;

}  // namespace zelk::ffi
