/*
 * Renders a CodecError in two ways: message() as a sentence for users and logs, and debug() as the
 * variant name with its fields, where text fields go through fmt's quoted, escaped debug format.
 */
#include "zelk/codec/codec_error.hpp"

#include <fmt/format.h>

namespace zelk::codec {

std::string CodecError::message() const {
  switch (kind) {
    case Kind::Unsupported: return fmt::format("codec {} is not supported by this build", codec);
    case Kind::SizeMismatch: return fmt::format("frame dimensions {}x{} do not match encoder {}x{}", w, h, ew, eh);
    case Kind::Malformed: return "malformed encoded frame: " + text;
    case Kind::Unimplemented: return "codec backend not implemented: " + text;
    case Kind::NoFrame: return "decoder produced no picture for this input";
  }
  // Reached only for a kind outside the enumeration, which gives an empty string.
  return {};
}

std::string CodecError::debug() const {
  switch (kind) {
    case Kind::Unsupported: return fmt::format("Unsupported({})", codec);
    case Kind::SizeMismatch: return fmt::format("SizeMismatch {{ w: {}, h: {}, ew: {}, eh: {} }}", w, h, ew, eh);
    case Kind::Malformed: return fmt::format("Malformed({:?})", text);
    case Kind::Unimplemented: return fmt::format("Unimplemented({:?})", text);
    case Kind::NoFrame: return "NoFrame";
  }
  return {};
}

}  // namespace zelk::codec
