// The synthetic capture source: a moving test pattern on two fixed monitors,
// so that a whole hosted session can run and be checked without a screen.

#include <cstdint>
#include <memory>
#include <vector>

#include "zelk/capture/capture_source.hpp"

namespace zelk::capture {
namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

class MockSource final : public CaptureSource {
 public:
  asio::awaitable<Result<std::vector<Monitor>>> monitors() override { co_return monitors_; }

  asio::awaitable<Result<capture::CapturedFrame>> capture(std::uint32_t monitor) override {
    if (monitor >= monitors_.size()) co_return fail(CaptureError::no_such_monitor(monitor));
    co_return draw(monitor, ++frames_);
  }

 private:
  // Blue follows the column, green the row, red the diagonal plus 64 per
  // monitor; blue and green also advance with the frame number n.
  static capture::CapturedFrame draw(std::uint32_t monitor, std::uint64_t n) {
    capture::CapturedFrame f;
    f.width = kWidth;
    f.height = kHeight;
    f.stride = kWidth * 4;
    f.monitor = monitor;
    f.format = capture::PixelFormat::Bgra8;
    f.data.resize(std::size_t{f.stride} * kHeight);
    const auto n8 = static_cast<std::uint32_t>(n & 0xff);
    std::uint8_t* p = f.data.data();
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        *p++ = static_cast<std::uint8_t>(n8 + x);
        *p++ = static_cast<std::uint8_t>(n8 + y);
        *p++ = static_cast<std::uint8_t>(monitor * 64 + (x + y) / 2);
        *p++ = 255;
      }
    }
    return f;
  }

  std::vector<Monitor> monitors_{{0, kWidth, kHeight, true, 0, 0},
                                 {1, kWidth, kHeight, false, 0, 0}};
  std::uint64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<CaptureSource> new_mock_source() { return std::make_unique<MockSource>(); }

}  // namespace zelk::capture
