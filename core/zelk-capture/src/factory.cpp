/*
 * Picks the capture source. If ZELK_CAPTURE_SOURCE equals mock in any ASCII case, the synthetic
 * source is used. Otherwise the platform source is tried, and when it fails its error message is
 * logged and the synthetic source is returned instead, so the caller always gets a source.
 */
#include <cstdlib>
#include <string_view>

#include "zelk/base/log.hpp"
#include "zelk/capture/capture_source.hpp"

namespace zelk::capture {
namespace {

// Compares lengths first, then folds only A–Z, so "MOCK" and "Mock" match "mock", while any byte
// outside A–Z must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<CaptureSource> make_capture_source() {
  const char* choice = std::getenv("ZELK_CAPTURE_SOURCE");
  if (choice != nullptr && equals_ascii_nocase(choice, "mock")) {
    log::info("zelk_core::host", "ZELK_CAPTURE_SOURCE=mock: using synthetic capture source");
    return new_mock_source();
  }
  auto platform = new_platform_source();
  if (platform) return std::move(*platform);
  log::warn("zelk_core::host", "platform capture unavailable; using mock source",
            {log::kv("error", platform.error().message())});
  return new_mock_source();
}

}  // namespace zelk::capture
