#pragma once
// The typed error of the video codecs, with the display texts that callers
// log or show. Codec operations return it wrapped in zelk::Error; failures of
// OpenH264 itself are plain texts instead.
//
// Threading: plain values.

#include <cstdint>
#include <string>

#include "zelk/codec/frame.hpp"

namespace zelk::codec {

struct CodecError {
  enum class Kind {
    Unsupported,    // codec
    SizeMismatch,   // w, h: the offered frame; ew, eh: the encoder's size
    Malformed,      // text
    Unimplemented,  // text
    NoFrame,
  };

  Kind kind = Kind::NoFrame;
  Codec codec = Codec::Unspecified;
  std::uint32_t w = 0, h = 0, ew = 0, eh = 0;
  std::string text;

  static CodecError unsupported(Codec c) {
    CodecError e;
    e.kind = Kind::Unsupported;
    e.codec = c;
    return e;
  }
  static CodecError size_mismatch(std::uint32_t w, std::uint32_t h, std::uint32_t ew, std::uint32_t eh) {
    CodecError e;
    e.kind = Kind::SizeMismatch;
    e.w = w, e.h = h, e.ew = ew, e.eh = eh;
    return e;
  }
  static CodecError malformed(std::string text) {
    CodecError e;
    e.kind = Kind::Malformed;
    e.text = std::move(text);
    return e;
  }
  static CodecError no_frame() { return CodecError{}; }

  std::string message() const;
  // Variant name with its payload: `SizeMismatch { w: 1, h: 2, ew: 3, eh: 4 }`.
  std::string debug() const;
};

}  // namespace zelk::codec
