/*
 * Turns application text into engine settings, one function per conversion; all but
 * random_session_password work on their argument alone, and that one draws from libsodium's random
 * source.
 */
#include "app_inputs.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "rendezvous_address.hpp"

namespace zelk::ffi {

ParsedRole parse_role(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    // Only A to Z are lowered; other bytes, UTF-8 included, pass unchanged, and nothing is
    // trimmed.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "host" || lower == "customer") return {core::Role::Host, false};
  if (lower == "agent") return {core::Role::Agent, false};
  // Any other text, the empty one included, makes a viewer.
  return {core::Role::Viewer, true};
}

std::optional<std::filesystem::path> data_dir_argument(const std::string& text) {
  if (trim_unicode_space(text).empty()) return std::nullopt;
  // The trim is only a test; the path keeps its blanks.
  return std::filesystem::path(text);
}

std::string pc_id_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

std::string random_session_password() {
  if (sodium_init() < 0) throw std::runtime_error("the system's random source is not available");
  // randombytes_uniform returns 0 to 999999 without modulo bias; the format pads with zeros, so 42
  // becomes "000042".
  return fmt::format("{:06}", randombytes_uniform(1'000'000));
}

std::string group_fingerprint(std::string_view key_text) {
  // Characters, not bytes: a key text is ASCII, but take whole UTF-8 sequences anyway.
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < key_text.size() && chars < 16;) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(key_text[i]);
    // The lead byte sets the sequence length; any byte below 0xC0 counts as one character.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // A blank goes before the 5th, 9th and 13th character, so "abcdef" becomes "abcd ef".
    if (chars > 0 && chars % 4 == 0) out.push_back(' ');
    out.append(key_text.substr(i, len));
    i += len;
    ++chars;
  }
  return out;
}

}  // namespace zelk::ffi
