/*
 * Builds decode failures: each named constructor sets a Kind and a fixed or formatted description
 * and leaves the context empty. As the decoder unwinds, each enclosing level appends its (message,
 * field) pair through within, and message() joins the prefix, the pairs and the description into
 * one line.
 */
#include "zelk/wire/decode_error.hpp"

#include <fmt/format.h>

namespace zelk::net {
namespace {

// Names the wire types in the mismatch text; any value above 5 becomes "unknown".
std::string_view wire_type_name(unsigned type) {
  switch (type) {
    case 0: return "varint";
    case 1: return "64-bit";
    case 2: return "length-delimited";
    case 3: return "group start";
    case 4: return "group end";
    case 5: return "32-bit";
  }
  return "unknown";
}

// The context starts empty and is filled only later, by within.
DecodeError make(DecodeError::Kind kind, std::string description) { return {kind, std::move(description), {}}; }

}  // namespace

DecodeError DecodeError::key_too_large(std::uint64_t key) {
  return make(Kind::KeyTooLarge, fmt::format("field key {} does not fit in 32 bits", key));
}
DecodeError DecodeError::wire_type_too_large(unsigned wire_type) {
  return make(Kind::WireTypeTooLarge, fmt::format("unknown wire type {}", wire_type));
}
DecodeError DecodeError::field_number_zero() { return make(Kind::FieldNumberZero, "field number 0 is not allowed"); }
DecodeError DecodeError::wire_type_mismatch(unsigned got, unsigned expected) {
  return make(Kind::WireTypeMismatch,
              fmt::format("wrong wire type: {} where {} was expected", wire_type_name(got), wire_type_name(expected)));
}
DecodeError DecodeError::truncated() { return make(Kind::Truncated, "value runs past the end of the data"); }
DecodeError DecodeError::record_overrun() {
  return make(Kind::RecordOverrun, "field runs past the end of its enclosing message");
}
DecodeError DecodeError::invalid_varint() { return make(Kind::InvalidVarint, "invalid varint"); }
DecodeError DecodeError::invalid_utf8() { return make(Kind::InvalidUtf8, "string is not valid UTF-8"); }
DecodeError DecodeError::unexpected_end_group() {
  return make(Kind::UnexpectedEndGroup, "group end without a matching group start");
}
DecodeError DecodeError::recursion_limit() { return make(Kind::RecursionLimit, "messages nested too deeply"); }

// Rvalue-qualified so a returned temporary can be tagged and passed on in one expression.
// push_back puts the first caller, the innermost level, first.
DecodeError&& DecodeError::within(std::string_view message, std::string_view field) && {
  context.push_back({message, field});
  return std::move(*this);
}

// For context {KeyEvent, down}, {InputEvent, kind}, this gives the prefix, then "KeyEvent.down:
// InputEvent.kind: " and then the description. With no context, only the prefix and the
// description remain.
std::string DecodeError::message() const {
  std::string out(prefix);
  for (const auto& c : context) fmt::format_to(std::back_inserter(out), "{}.{}: ", c.message, c.field);
  out += description;
  return out;
}

}  // namespace zelk::net
