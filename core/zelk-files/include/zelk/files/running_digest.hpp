#pragma once
// A SHA-256 fed piece by piece: the digest of data as it passes through,
// so that a file is hashed while it is read or written rather than in a
// pass of its own.
//
// Threading: one owner at a time; movable between threads, not shared.

#include <cstdint>
#include <memory>
#include <span>

#include "zelk/files/file_digest.hpp"

namespace zelk::files {

class RunningDigest {
 public:
  RunningDigest();
  ~RunningDigest();
  RunningDigest(RunningDigest&&) noexcept;
  RunningDigest& operator=(RunningDigest&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  // Bytes fed so far.
  std::uint64_t size() const { return size_; }
  // The digest of everything fed; the state starts over afterwards.
  Sha256 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t size_ = 0;
};

}  // namespace zelk::files
