/*
 * Decides whether the config admits a technician label: allow_any admits anyone, and otherwise
 * labels are compared after normalize_label drops white space, dashes and underscores and
 * lowercases the rest.
 */
#include "zelk/agent/allow_list.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "text_utf8.hpp"

namespace zelk::agent {

std::string normalize_label(std::string_view text) {
  auto in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString kept;
  for (int32_t i = 0; i < in.length();) {
    UChar32 c = in.char32At(i);
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c) || c == U'-' || c == U'_') continue;
    kept.append(c);
  }
  kept.toLower(icu::Locale::getRoot());
  std::string out;
  kept.toUTF8String(out);
  return out;
}

bool admits(const AgentConfig& config, std::string_view label) {
  if (config.allow_any) return true;
  auto l = normalize_label(label);
  if (l.empty()) return false;
  for (const auto& entry : config.technicians) {
    auto t = normalize_label(entry);
    if (t.empty()) continue;
    if (t == l) return true;
    // When both labels are 4 or more bytes, they also match if one contains the other, so tech
    // admits tech2 and tech2 admits tech.
    if (t.size() >= 4 && l.size() >= 4 && (l.find(t) != std::string::npos || t.find(l) != std::string::npos)) {
      return true;
    }
  }
  return false;
}

}  // namespace zelk::agent
