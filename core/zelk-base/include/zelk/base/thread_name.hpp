#pragma once
// Names the calling thread (as debuggers, top and crash dumps show it), so
// every thread the engine and the server start is named in one way.
//
// Threading: affects only the calling thread.

#include <string_view>

namespace zelk {

// Names longer than the platform allows (15 characters on Linux) are cut.
void name_this_thread(std::string_view name);

}  // namespace zelk
