/*
 * Builds the text the relay logs for a refused admission: a fixed phrase for each kind, with the
 * detail or the byte length added for the kinds that record one.
 */
#include "admission_error.hpp"

namespace zelk::rendezvous {

std::string AdmissionError::message() const {
  switch (kind_) {
    case Kind::NoStream:
      return "no admission stream: " + detail_;
    case Kind::TooLarge:
      return "admission too large: " + std::to_string(length_) + " bytes";
    case Kind::CutShort:
      return "admission cut short";
    case Kind::Ended:
      return "admission stream ended without an admission";
    case Kind::Malformed:
      return detail_;
    case Kind::Late:
      return "no admission in time";
  }
  return detail_;
}

}  // namespace zelk::rendezvous
