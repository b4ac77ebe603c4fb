#pragma once
// The records of trust.json and their text form.
//
// The writer lays the file out as pretty JSON (two spaces a level, every key
// written, null for absent values, no final line break). The reader is strict
// about what it accepts: required keys, exact value types and widths, no
// duplicate keys, nothing after the root value; keys it does not know are
// ignored. Any record may also be written as an array of its values in key
// order. A reader error ends with "at line L column C".
//
// Threading: pure functions; safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::core {

// A device that paired with this PC.
struct DevRec {
  std::string pub_key;  // 64 lowercase hex digits when written by us; not checked on reading
  std::string name;
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_seen;
  bool operator==(const DevRec&) const = default;
};

// A host this device paired with.
struct HostRec {
  std::string device_id;
  std::string pub_key;
  std::string name;
  std::uint64_t paired_at = 0;
  bool operator==(const HostRec&) const = default;
};

// The active pairing code.
struct PairRec {
  std::string code;
  std::uint64_t expires_at = 0;
  std::uint32_t attempts_left = 0;
  bool operator==(const PairRec&) const = default;
};

// The whole file.
struct FileV1 {
  std::uint32_t version = 0;
  std::vector<DevRec> paired_devices;
  std::vector<HostRec> pinned_hosts;
  std::optional<PairRec> pairing;
  bool operator==(const FileV1&) const = default;
};

// Why the file's bytes could not be written or read.
struct TrustFileError {
  enum class Kind {
    NotUtf8,   // a text to write is not UTF-8 (the JSON writer's message)
    Syntax,    // not JSON
    Schema,    // JSON, but not the file's shape
    TooLarge,  // more bytes than a trust file may have
  };
  Kind kind;
  // The reader's kinds end with " at line L column C".
  std::string text;

  const std::string& message() const { return text; }
};

// The file's bytes, or NotUtf8.
std::expected<std::string, TrustFileError> encode_trust_file(const FileV1& file);

// The parsed file, or Syntax / Schema with the line and column.
std::expected<FileV1, TrustFileError> parse_trust_file(std::string_view text);

}  // namespace zelk::core
