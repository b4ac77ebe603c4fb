// trust.json as the trust store reads it: any text gives the records or a
// message with a position, and what was read is written back to a file that
// reads as the same records.

#include <string_view>

#include "fuzz_target.hpp"
#include "trust/trust_file.hpp"

ZELK_FUZZ_TARGET(trust_json) {
  using namespace zelk;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto file = core::parse_trust_file(text);
  if (!file) {
    ZELK_FUZZ_CHECK(file.error().message().find(" at line ") != std::string::npos);
    return;
  }
  auto written = core::encode_trust_file(*file);
  ZELK_FUZZ_CHECK(written.has_value());
  auto reread = core::parse_trust_file(*written);
  ZELK_FUZZ_CHECK(reread.has_value());
  ZELK_FUZZ_CHECK(*reread == *file);
}
