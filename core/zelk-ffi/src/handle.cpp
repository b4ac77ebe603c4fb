/*
 * Keeps a process-wide, mutex-guarded map from cell address to cell, and does each lookup and
 * count change under that lock. add lists a cell; find, retain and release look an address up and
 * check its tag. Release unlists the cell when the count reaches zero and destroys it after the
 * lock is dropped.
 */
#include "handle.hpp"

#include <mutex>
#include <unordered_map>

namespace zelk::ffi::registry {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, CellHeader*> live;
};

Registry& instance() {
  // Never destroyed: handles may be released while the process exits.
  static auto* r = new Registry();
  return *r;
}

// An address listed under a different tag counts as absent, so one handle type is never read as
// the other.
CellHeader* live_cell(Registry& r, std::uintptr_t address, std::uint32_t tag) {
  auto it = r.live.find(address);
  if (it == r.live.end() || it->second->tag != tag) return nullptr;
  return it->second;
}

}  // namespace

void add(CellHeader* cell) {
  auto& r = instance();
  std::lock_guard lock(r.mu);
  // A cell's address is both its key and the handle given to the application.
  r.live[reinterpret_cast<std::uintptr_t>(cell)] = cell;
}

CellHeader* find(std::uintptr_t address, std::uint32_t tag) {
  auto& r = instance();
  std::lock_guard lock(r.mu);
  return live_cell(r, address, tag);
}

bool retain(std::uintptr_t address, std::uint32_t tag) {
  auto& r = instance();
  std::lock_guard lock(r.mu);
  auto* cell = live_cell(r, address, tag);
  if (cell == nullptr) return false;
  ++cell->strong;
  return true;
}

// Unlike retain, the tag is not checked, since both retain exports share this path.
bool retain_any(std::uintptr_t address) {
  auto& r = instance();
  std::lock_guard lock(r.mu);
  auto it = r.live.find(address);
  if (it == r.live.end()) return false;
  ++it->second->strong;
  return true;
}

bool release(std::uintptr_t address, std::uint32_t tag) {
  auto& r = instance();
  CellHeader* last = nullptr;
  {
    std::lock_guard lock(r.mu);
    auto* cell = live_cell(r, address, tag);
    if (cell == nullptr) return false;
    // Erasing before unlocking means no later lookup can reach a cell about to be destroyed.
    if (--cell->strong == 0) {
      r.live.erase(address);
      last = cell;
    }
  }
  // Outside the lock: the object's destruction may release other handles.
  if (last != nullptr) last->destroy(last);
  return true;
}

}  // namespace zelk::ffi::registry

namespace zelk::ffi {

void retain_handle(std::uintptr_t address) {
  // Zero is skipped before any lookup; unknown addresses are ignored by retain_any returning
  // false.
  if (address != 0) registry::retain_any(address);
}

}  // namespace zelk::ffi
