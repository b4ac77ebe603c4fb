/*
 * Maps each ControlError kind to its user-facing message: bad requests and write or read failures
 * show their stored text, and every other kind shows a fixed sentence.
 */
#include "zelk/control/control_error.hpp"

namespace zelk::control {

std::string ControlError::message() const {
  switch (kind_) {
    case Kind::BadRequest:
    case Kind::WriteFailed:
    case Kind::ReadFailed: return text_;
    case Kind::NotRunning: return "the Brevane service is not running";
    case Kind::BadReply: return "the Brevane service sent a bad reply";
    case Kind::NoAnswer: return "the Brevane service did not answer";
    case Kind::TaskFailed: return "the control request task failed";
  }
  return text_;
}

}  // namespace zelk::control
