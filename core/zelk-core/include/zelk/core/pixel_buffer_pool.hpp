#pragma once
// Storage for the RGBA pictures the viewer hands to its consumer. A consumer
// that drops a picture gives its buffer back here, and the next picture is
// written into it: a new 8 MiB buffer for every 1080p frame costs a zero fill
// and a page fault per 4 KiB page each time, which takes longer than the
// conversion that fills it. Only a few buffers are kept (a picture shown, one
// waiting, one being made); a buffer given back to a full pool is freed.
//
// THREADING: take and give_back may be called from any thread (one mutex).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zelk::core {

class PixelBufferPool {
 public:
  explicit PixelBufferPool(std::size_t keep) : keep_(keep) {}

  // The pool the viewer's pictures come from and go back to.
  static PixelBufferPool& shared();

  // A buffer of `size` bytes whose contents are left as they were: the
  // caller writes every byte.
  std::vector<std::uint8_t> take(std::size_t size);
  void give_back(std::vector<std::uint8_t> buffer);

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::size_t keep_;
};

}  // namespace zelk::core
