#pragma once
// What the parts of the X11 capture share: their log target, the error of a
// display that cannot be used, and ownership of xcb's replies.

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "zelk/base/error.hpp"
#include "zelk/capture/capture_source.hpp"

namespace zelk::capture::x11 {

inline constexpr std::string_view kTarget = "zelk_capture::x11";

inline Error unavailable(std::string text) { return Error(CaptureError::unavailable(std::move(text))); }

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }  // xcb replies are malloc'd
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace zelk::capture::x11
