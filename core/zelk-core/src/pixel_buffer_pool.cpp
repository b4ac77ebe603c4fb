#include "zelk/core/pixel_buffer_pool.hpp"

#include <algorithm>

namespace zelk::core {

PixelBufferPool& PixelBufferPool::shared() {
  // Never destroyed: a consumer may give a picture back while the process exits.
  static auto* pool = new PixelBufferPool(4);
  return *pool;
}

std::vector<std::uint8_t> PixelBufferPool::take(std::size_t size) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard lock(mutex_);
    // The same size first (nothing to fill), else any that holds it.
    auto found = std::find_if(free_.begin(), free_.end(), [&](const auto& b) { return b.size() == size; });
    if (found == free_.end()) {
      found = std::find_if(free_.begin(), free_.end(), [&](const auto& b) { return b.capacity() >= size; });
    }
    if (found != free_.end()) {
      buffer = std::move(*found);
      free_.erase(found);
    }
  }
  buffer.resize(size);
  return buffer;
}

void PixelBufferPool::give_back(std::vector<std::uint8_t> buffer) {
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (free_.size() < keep_) free_.push_back(std::move(buffer));
}

}  // namespace zelk::core
