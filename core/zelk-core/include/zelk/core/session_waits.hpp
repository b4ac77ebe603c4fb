#pragma once
// How long one side of a session waits for its peer at the session's end and
// after each file it sends (product values by default; tests shrink them).
//
// THREADING: a plain value.

#include <chrono>

namespace zelk::core {

struct SessionWaits {
  // At the end of the session: for the peer to acknowledge what was sent.
  std::chrono::milliseconds end{5'000};
  // After a file's last frame: for the receiver's answer. A peer that does
  // not answer files is taken to have stored the file once this has passed.
  std::chrono::milliseconds file_answer{5'000};
};

}  // namespace zelk::core
