#pragma once
// Why a relay leg brought no usable admission: the relay logs the text and
// refuses the leg.
//
// THREADING: a plain value.

#include <cstddef>
#include <string>

namespace zelk::rendezvous {

class AdmissionError {
 public:
  enum class Kind {
    NoStream,   // the leg opened no stream
    TooLarge,   // the frame's length is over the limit
    CutShort,   // the frame ended early
    Ended,      // the stream ended before any frame
    Malformed,  // the frame is no admission
    Late,       // nothing arrived within the relay wait
  };

  static AdmissionError no_stream(std::string detail) { return {Kind::NoStream, std::move(detail), 0}; }
  static AdmissionError too_large(std::size_t length) { return {Kind::TooLarge, {}, length}; }
  static AdmissionError cut_short() { return {Kind::CutShort, {}, 0}; }
  static AdmissionError ended() { return {Kind::Ended, {}, 0}; }
  static AdmissionError malformed(std::string detail) { return {Kind::Malformed, std::move(detail), 0}; }
  static AdmissionError late() { return {Kind::Late, {}, 0}; }

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  AdmissionError(Kind kind, std::string detail, std::size_t length)
      : kind_(kind), detail_(std::move(detail)), length_(length) {}

  Kind kind_;
  std::string detail_;
  std::size_t length_;
};

}  // namespace zelk::rendezvous
