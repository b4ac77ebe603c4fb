// Names of offered files as the receiver cleans them. What it keeps is one
// plain name component for any system: UTF-8 without control characters or
// directional formatting characters, no separator, no drive prefix, no trailing dot or space, no device name, not
// "." or "..".

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "fuzz_target.hpp"
#include "zelk/files/incoming_transfer.hpp"

namespace {

bool is_device_name(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
  if (std::ranges::find(kPlain, base) != kPlain.end()) return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

// U+202A-U+202E and U+2066-U+2069, which reorder how the name is shown.
bool has_direction_mark(std::string_view n) {
  for (std::size_t i = 0; i + 2 < n.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(n[i]);
    const auto b1 = static_cast<unsigned char>(n[i + 1]);
    const auto b2 = static_cast<unsigned char>(n[i + 2]);
    if (b0 == 0xE2 && ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9))) {
      return true;
    }
  }
  return false;
}

}  // namespace

ZELK_FUZZ_TARGET(received_name) {
  const std::string_view offered(reinterpret_cast<const char*>(data.data()), data.size());
  auto name = zelk::files::clean_received_name(offered);
  if (!name) return;
  const std::string& n = *name;
  ZELK_FUZZ_CHECK(!n.empty() && n != "." && n != "..");
  ZELK_FUZZ_CHECK(n.find_first_of("/\\") == std::string::npos);
  ZELK_FUZZ_CHECK(std::ranges::none_of(n, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }));
  ZELK_FUZZ_CHECK(!has_direction_mark(n));
  ZELK_FUZZ_CHECK(!(n.size() >= 2 && n[1] == ':' && std::isalpha(static_cast<unsigned char>(n[0]))));
  ZELK_FUZZ_CHECK(n.back() != '.' && n.back() != ' ');
  ZELK_FUZZ_CHECK(!is_device_name(n));
  // Cleaning is settled: a cleaned name stays as it is.
  ZELK_FUZZ_CHECK(zelk::files::clean_received_name(n) == n);
}
