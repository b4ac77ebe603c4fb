/*
 * Reads protobuf wire format from a byte range, one value at a time. Reader keeps a position that
 * each successful read advances. Every failure is returned as a DecodeError in place of a value.
 * Length-delimited records come back as spans into the input. skip consumes the value of a field
 * the caller does not know, following nested groups under a depth budget.
 */
#include "zelk/wire/wire.hpp"

namespace zelk::net::wire {

// Seven bits per byte, lowest group first, continuing while the high bit is set: ac 02 gives 0x2c
// + 2·128 = 300. Input that ends before the last byte fails.
DecodeResult<std::uint64_t> Reader::varint() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= end_) return std::unexpected(DecodeError::invalid_varint());
    const std::uint8_t b = data_[pos_++];
    // The tenth byte may only hold the 64th bit.
    if (i == 9 && b > 1) return std::unexpected(DecodeError::invalid_varint());
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) return v;
  }
  return std::unexpected(DecodeError::invalid_varint());
}

DecodeResult<Reader::Key> Reader::key() {
  auto k = varint();
  if (!k) return std::unexpected(std::move(k.error()));
  // The key must fit 32 bits, its low three bits are the wire type (0 to 5), and field 0 is
  // refused. f8 ff ff ff 0f is the largest valid key, field 2^29-1.
  if (*k > 0xFFFFFFFFu) return std::unexpected(DecodeError::key_too_large(*k));
  const auto type = static_cast<unsigned>(*k & 7);
  if (type > 5) return std::unexpected(DecodeError::wire_type_too_large(type));
  const auto field = static_cast<std::uint32_t>(*k >> 3);
  if (field == 0) return std::unexpected(DecodeError::field_number_zero());
  return Key{field, static_cast<WireType>(type)};
}

DecodeResult<std::uint64_t> Reader::fixed64() {
  if (end_ - pos_ < 8) return std::unexpected(DecodeError::truncated());
  std::uint64_t v = 0;
  // Little-endian, so the first byte is the lowest.
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{data_[pos_ + i]} << (8 * i);
  pos_ += 8;
  return v;
}

DecodeResult<std::uint32_t> Reader::fixed32() {
  if (end_ - pos_ < 4) return std::unexpected(DecodeError::truncated());
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{data_[pos_ + i]} << (8 * i);
  pos_ += 4;
  return v;
}

DecodeResult<std::size_t> Reader::record_end() {
  auto len = varint();
  if (!len) return std::unexpected(std::move(len.error()));
  // The length is compared with the bytes left before anything is added, so a huge length cannot
  // wrap pos_. The result is an absolute position.
  if (*len > end_ - pos_) return std::unexpected(DecodeError::truncated());
  return pos_ + static_cast<std::size_t>(*len);
}

DecodeResult<std::span<const std::uint8_t>> Reader::length_delimited() {
  auto end = record_end();
  if (!end) return std::unexpected(std::move(end.error()));
  // The span views the reader's input and lives only as long as that buffer.
  std::span<const std::uint8_t> out(data_ + pos_, *end - pos_);
  pos_ = *end;
  return out;
}

DecodeResult<void> Reader::skip(Key key, int budget) {
  switch (key.type) {
    case WireType::Varint:
      if (auto v = varint(); !v) return std::unexpected(std::move(v.error()));
      return {};
    case WireType::Fixed64:
      if (auto v = fixed64(); !v) return std::unexpected(std::move(v.error()));
      return {};
    case WireType::Fixed32:
      if (auto v = fixed32(); !v) return std::unexpected(std::move(v.error()));
      return {};
    case WireType::Len:
      if (auto v = length_delimited(); !v) return std::unexpected(std::move(v.error()));
      return {};
    case WireType::StartGroup:
      return skip_group(key.field, budget);
    // An end-group key is valid only as the closing key inside skip_group.
    case WireType::EndGroup:
      return std::unexpected(DecodeError::unexpected_end_group());
  }
  return {};
}

DecodeResult<void> Reader::skip_group(std::uint32_t field, int budget) {
  // Each nested group costs one unit, and nesting past the budget fails.
  if (budget <= 0) return std::unexpected(DecodeError::recursion_limit());
  for (;;) {
    // Input that ends before the matching end key leaves the group unclosed.
    if (pos_ >= end_) return std::unexpected(DecodeError::truncated());
    auto k = key();
    if (!k) return std::unexpected(std::move(k.error()));
    if (k->type == WireType::EndGroup) {
      // The end key must name the same field as the start key.
      if (k->field != field) return std::unexpected(DecodeError::unexpected_end_group());
      return {};
    }
    if (auto r = skip(*k, budget - 1); !r) return r;
  }
}

}  // namespace zelk::net::wire
