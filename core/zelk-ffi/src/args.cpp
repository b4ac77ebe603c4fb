/*
 * Takes over argument records the application allocated and decodes them into checked values.
 * OwnedBuffer frees the record at once and keeps only its bytes, which reset() frees unless they
 * are the shared empty marker. text() turns broken lengths, non-UTF-8 bytes and NUL bytes into a
 * Fault. new_byte_buffer is the allocating side: it hands the application a zero-filled record
 * whose ptr is never null. The quality, sink port and permissions decoders map raw integers and
 * bytes to library types, or fault.
 */
#include "args.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "zelk/base/utf8.hpp"

namespace zelk::ffi {
namespace {

// The data of an empty buffer: not null, never freed.
std::uint8_t empty_marker;

}  // namespace

// A null record leaves present_ false, which text() later reports as a Fault; a non-null record's
// struct is freed here, and its bytes stay owned until reset().
OwnedBuffer::OwnedBuffer(zk_byte_buffer* buffer) {
  if (buffer == nullptr) return;
  present_ = true;
  data_ = buffer->ptr;
  len_ = buffer->len;
  std::free(buffer);
}

OwnedBuffer::OwnedBuffer(OwnedBuffer&& other) noexcept
    : present_(other.present_), data_(other.data_), len_(other.len_) {
  // The moved-from object is left not present and without data, so its destructor frees nothing.
  other.present_ = false;
  other.data_ = nullptr;
}

OwnedBuffer& OwnedBuffer::operator=(OwnedBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    present_ = other.present_;
    data_ = other.data_;
    len_ = other.len_;
    other.present_ = false;
    other.data_ = nullptr;
  }
  return *this;
}

OwnedBuffer::~OwnedBuffer() { reset(); }

void OwnedBuffer::reset() {
  // empty_marker is static storage handed out by new_byte_buffer(0); passing it to free would be
  // undefined.
  if (data_ != nullptr && data_ != &empty_marker) std::free(data_);
  data_ = nullptr;
  present_ = false;
}

std::string OwnedBuffer::text() const {
  if (!present_) throw Fault("null byte buffer passed as a text argument");
  if (len_ < 0) throw Fault(fmt::format("byte buffer with a negative length ({})", len_));
  if (len_ > 0 && data_ == nullptr) throw Fault(fmt::format("byte buffer of {} bytes without data", len_));
  auto n = static_cast<std::size_t>(len_);
  // The check runs over exactly len_ bytes, so a zero-length buffer with null data passes as empty
  // text.
  if (auto at = utf8_error(std::span(data_, n))) {
    std::string shown;
    // At most the first 64 bytes are shown, as space-separated hex (for "a\x80" this gives "61
    // 80"); a longer input gets " ..." after them.
    for (std::size_t i = 0; i < n && i < 64; ++i) shown += fmt::format("{}{:02x}", i ? " " : "", data_[i]);
    throw Fault(fmt::format("text argument is not valid UTF-8: invalid byte at offset {} in [{}{}]", *at, shown,
                            n > 64 ? " ..." : ""));
  }
  // Every text ends up in a C string somewhere (a path, a password, the wire):
  // what stands after a NUL would silently be lost there.
  if (const void* nul = n > 0 ? std::memchr(data_, 0, n) : nullptr) {
    // The offset is the NUL's distance from the start of the data.
    throw Fault(fmt::format("text argument holds a NUL byte at offset {}",
                            static_cast<const std::uint8_t*>(nul) - data_));
  }
  return std::string(reinterpret_cast<const char*>(data_), n);
}

OwnedPermissions::~OwnedPermissions() { std::free(box_); }

net::Permissions OwnedPermissions::flags() const {
  // Only the lowest bit of each of the five bytes counts: 2 reads as false and 3 as true.
  if (box_ == nullptr) throw Fault("null pointer passed as the permissions argument");
  return net::Permissions{.view = (box_[0] & 1) != 0,
                          .control = (box_[1] & 1) != 0,
                          .clipboard = (box_[2] & 1) != 0,
                          .files = (box_[3] & 1) != 0,
                          .audio = (box_[4] & 1) != 0};
}

Quality quality_from_index(std::int32_t index) {
  switch (index) {
    case 0: return Quality::Speed;
    case 1: return Quality::Balanced;
    case 2: return Quality::Quality;
    default:
      // Out-of-range indexes are refused rather than clamped to the nearest preset.
      throw Fault(fmt::format("internal error: entered unreachable code: Invalid variant for FfiQuality: {}", index));
  }
}

std::int32_t wire_quality(Quality quality) {
  switch (quality) {
    case Quality::Speed: return 1;
    case Quality::Balanced: return 2;
    case Quality::Quality: return 3;
  }
  // Reached only if the enum holds a value outside the three named ones.
  return 2;
}

std::int64_t parse_sink_port(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  // One leading sign is stripped and remembered; "-" alone leaves no digits and so faults.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty();
  // Only ASCII digits pass, so " 12", "12a" and "0x10" fault here before from_chars runs.
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  // Parse with the sign so that the most negative port is representable.
  std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  std::int64_t port = 0;
  if (ok) {
    auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), port);
    // A value past the int64 range, such as "9223372036854775808", sets ec to result_out_of_range
    // and faults.
    ok = ec == std::errc() && end == signed_digits.data() + signed_digits.size();
  }
  if (!ok) throw Fault(fmt::format("event sink is not a port number: {:?}", text));
  return port;
}

zk_byte_buffer* new_byte_buffer(std::int32_t len) {
  // A negative request yields an empty buffer with len 0.
  if (len < 0) len = 0;
  auto* record = static_cast<zk_byte_buffer*>(std::malloc(sizeof(zk_byte_buffer)));
  if (record == nullptr) throw std::bad_alloc();
  if (len == 0) {
    // Zero length gets the marker, so the application never sees a null ptr.
    record->ptr = &empty_marker;
  } else {
    // calloc zero-fills the bytes the application will then write into.
    record->ptr = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(len), 1));
    if (record->ptr == nullptr) throw std::bad_alloc();
  }
  record->len = len;
  return record;
}

}  // namespace zelk::ffi
