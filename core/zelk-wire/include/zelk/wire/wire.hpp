#pragma once
// The protobuf wire format at the level of bytes: varints, keys, fixed-size
// and length-delimited values, skipping of unknown fields (groups included,
// within a nesting budget) and UTF-8 checking. The messages of the system are
// built on it by one description table per message (message_codec.hpp in the
// sources); nothing here knows a schema.
//
// Threading: plain values; a Writer or Reader is used by one task at a time.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "zelk/wire/decode_error.hpp"

namespace zelk::net {

using Bytes = std::vector<std::uint8_t>;

namespace wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  Fixed64 = 1,
  Len = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

// A decode starts with this many levels of nested messages and skipped groups.
inline constexpr int kNestingBudget = 100;

constexpr std::size_t varint_size(std::uint64_t v) {
  return v == 0 ? 1 : (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
}
constexpr std::size_t key_size(std::uint32_t field) { return varint_size(std::uint64_t{field} << 3); }
// Encoded size of a length-delimited value: its length varint plus the bytes.
constexpr std::size_t len_size(std::size_t n) { return varint_size(n) + n; }

// Appends to a buffer that the caller has reserved at the encoded size.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void key(std::uint32_t field, WireType type) {
    varint((std::uint64_t{field} << 3) | static_cast<std::uint64_t>(type));
  }
  void fixed64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void len_prefixed(std::span<const std::uint8_t> bytes) {
    varint(bytes.size());
    raw(bytes);
  }

 private:
  Bytes& out_;
};

// Reads one input buffer. Values are bounded by the end of the whole input;
// the message decoder checks record ends itself (so that a field which runs
// past its record is told apart from one that runs past the input).
class Reader {
 public:
  struct Key {
    std::uint32_t field;
    WireType type;
  };

  explicit Reader(std::span<const std::uint8_t> input) : data_(input.data()), end_(input.size()) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return end_; }

  DecodeResult<std::uint64_t> varint();
  DecodeResult<Key> key();
  DecodeResult<std::uint64_t> fixed64();
  DecodeResult<std::uint32_t> fixed32();
  // A length varint and that many bytes.
  DecodeResult<std::span<const std::uint8_t>> length_delimited();
  // Reads a length varint and returns where the record it announces ends.
  DecodeResult<std::size_t> record_end();
  // Skips the value of a field nobody asked for; a group uses one level of budget.
  DecodeResult<void> skip(Key key, int budget);

 private:
  DecodeResult<void> skip_group(std::uint32_t field, int budget);

  const std::uint8_t* data_;
  std::size_t end_;
  std::size_t pos_ = 0;
};

}  // namespace wire
}  // namespace zelk::net
