#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zelk::capture {

// Buffers of pictures the owner has handed back, for the capture thread's
// next pictures. Filled from the owner's thread, emptied on the capture
// thread; two are enough for a picture being encoded and one being captured.
class SparePictures {
 public:
  void give(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    if (spares_.size() < kKept) spares_.push_back(std::move(bytes));
  }
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mu_);
    if (spares_.empty()) return {};
    auto bytes = std::move(spares_.back());
    spares_.pop_back();
    return bytes;
  }

 private:
  static constexpr std::size_t kKept = 2;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> spares_;
};

}  // namespace zelk::capture
