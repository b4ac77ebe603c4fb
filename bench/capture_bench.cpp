// Screen capture cost per 1080p picture: the X11 source (MIT-SHM grab on its
// capture thread, copy into a packed Bgra8 frame, hand-over to the awaiting
// coroutine) on a private Xvfb, beside the synthetic source.
#include <benchmark/benchmark.h>

#include <memory>

#include "zelk/capture/capture_source.hpp"
#include "zelk/capture/testing/run.hpp"
#include "zelk/capture/testing/xvfb.hpp"

namespace {

using zelk::capture::testing::run;

void BM_CaptureX11_1080p(benchmark::State& state) {
  auto server = zelk::capture::testing::Xvfb::start({.width = 1920, .height = 1080});
  if (!server) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  auto source = zelk::capture::new_platform_source((*server)->display());
  if (!source) {
    state.SkipWithError("X11 capture did not start");
    return;
  }
  for (auto _ : state) {
    auto frame = run((*source)->capture(0));
    if (!frame) state.SkipWithError("capture failed");
    benchmark::DoNotOptimize(frame->data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080 * 4);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureX11_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureMock_720p(benchmark::State& state) {
  auto source = zelk::capture::new_mock_source();
  for (auto _ : state) {
    auto frame = run(source->capture(0));
    benchmark::DoNotOptimize(frame->data.data());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureMock_720p)->Unit(benchmark::kMillisecond);

}  // namespace
