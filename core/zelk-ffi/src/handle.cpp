#include "handle.hpp"

namespace zelk::ffi {

void retain_handle(std::uintptr_t address) {
  if (address == 0) return;
  reinterpret_cast<CellHeader*>(address)->strong.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zelk::ffi
