#pragma once
// How the texts the application hands in become engine settings: the role,
// the data directory, a PC ID, and the random session password of a new
// handle; and the display fingerprint of a key.
//
// THREADING: plain functions; random_session_password uses the system's
// random source.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/core/engine_config.hpp"

namespace zelk::ffi {

struct ParsedRole {
  core::Role role;
  bool is_viewer;
};

// ASCII-lowercased, untrimmed: "host" and "customer" host, "agent" agent, anything else viewer.
ParsedRole parse_role(std::string_view text);

// Absent when the text is empty or only white space; otherwise the text unchanged.
std::optional<std::filesystem::path> data_dir_argument(const std::string& text);

// Only the ASCII digits of a typed PC ID, in their order.
std::string pc_id_digits(std::string_view text);

// Six decimal digits, uniform over 000000..999999.
std::string random_session_password();

// The first 16 characters of a key text in groups of four joined by blanks.
std::string group_fingerprint(std::string_view key_text);

}  // namespace zelk::ffi
