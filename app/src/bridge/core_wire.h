// The core library's operation exports, one entry per line of its export
// table: the symbol name, the call shape and the native signature (taken
// from the declaration in zelk_ffi.h, which is made from the same table).
#pragma once

#include <zelk_ffi.h>

#include "core_wire_exports.h"

namespace zelk::app {

enum class WireShape { sync, async, stream };

enum class WireOp {
#define ZELK_WIRE_ENUM(shape, name) name,
  ZELK_WIRE_EXPORTS(ZELK_WIRE_ENUM)
#undef ZELK_WIRE_ENUM
      count_
};

template <WireOp>
struct WireExport;

#define ZELK_WIRE_ENTRY(shape_, name_)                              \
  template <>                                                       \
  struct WireExport<WireOp::name_> {                                \
    using Fn = decltype(&::zelkapp_wire_##name_);                   \
    static constexpr const char* symbol = "zelkapp_wire_" #name_;   \
    static constexpr WireShape shape = WireShape::shape_;           \
  };
ZELK_WIRE_EXPORTS(ZELK_WIRE_ENTRY)
#undef ZELK_WIRE_ENTRY

}  // namespace zelk::app
