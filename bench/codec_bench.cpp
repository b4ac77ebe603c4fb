// Video codec costs per 1080p frame: the colour conversions beside libyuv's
// (which rounds differently, so it only serves as the yardstick), the
// conversions through each set of row kernels against libyuv in one run, and
// H.264 encode and decode of screen-like content.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <array>
#include <chrono>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "color_kernels.hpp"

#include "zelk/codec/color.hpp"
#include "zelk/codec/video_decoder.hpp"
#include "zelk/codec/video_encoder.hpp"

namespace {

using zelk::capture::CapturedFrame;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kW = 1920, kH = 1080;

void fill_rect(CapturedFrame& f, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t b,
               std::uint8_t g, std::uint8_t r) {
  for (std::uint32_t row = y; row < std::min(y + h, f.height); ++row) {
    for (std::uint32_t col = x; col < std::min(x + w, f.width); ++col) {
      std::uint8_t* p = &f.data[std::size_t{row} * f.stride + std::size_t{col} * 4];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  }
}

// A desktop: a background, two windows of text lines (glyph-sized dark
// rectangles), a line being typed, and a third window dragged across.
CapturedFrame desktop(std::uint32_t t) {
  CapturedFrame f{.data = Bytes(std::size_t{kW} * kH * 4), .width = kW, .height = kH, .stride = kW * 4};
  fill_rect(f, 0, 0, kW, kH, 120, 80, 40);
  std::mt19937 rng(42);
  auto text_window = [&](std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t lines) {
    fill_rect(f, x, y, w, 28, 200, 200, 200);
    fill_rect(f, x, y + 28, w, h - 28, 255, 255, 255);
    for (std::uint32_t line = 0; line < lines; ++line) {
      std::uint32_t cx = x + 12;
      while (cx < x + w - 20) {
        const std::uint32_t glyph = 4 + rng() % 6;
        if (rng() % 7 != 0) fill_rect(f, cx, y + 40 + line * 18, glyph, 11, 30, 30, 30);
        cx += glyph + 2;
      }
    }
  };
  text_window(60, 50, 900, 950, 50);
  text_window(1000, 80, 860, 500, 24);
  // Typing: one more glyph a frame on the last line.
  for (std::uint32_t i = 0; i < t % 100; ++i) fill_rect(f, 1012 + i * 8, 620, 6, 11, 30, 30, 30);
  // The dragged window.
  const std::uint32_t wx = 100 + (t * 12) % 1300, wy = 300 + (t * 5) % 400;
  fill_rect(f, wx, wy, 480, 320, 240, 240, 235);
  fill_rect(f, wx, wy, 480, 28, 180, 120, 60);
  for (std::uint32_t line = 0; line < 14; ++line) fill_rect(f, wx + 16, wy + 44 + line * 18, 300 + line * 9, 10, 60, 60, 60);
  return f;
}

CapturedFrame noise_frame() {
  CapturedFrame f{.data = Bytes(std::size_t{kW} * kH * 4), .width = kW, .height = kH, .stride = kW * 4};
  std::mt19937 rng(1);
  for (auto& b : f.data) b = static_cast<std::uint8_t>(rng());
  return f;
}

void BM_BgraToI420_Ours(benchmark::State& state) {
  const CapturedFrame f = noise_frame();
  auto yuv = zelk::codec::new_yuv_buffer(kW, kH);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelk::codec::bgra_to_i420(yuv, f.data, kW, kH, f.stride));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_BgraToI420_Ours)->Unit(benchmark::kMicrosecond);

void BM_BgraToI420_Libyuv(benchmark::State& state) {
  const CapturedFrame f = noise_frame();
  Bytes y(std::size_t{kW} * kH), u(y.size() / 4), v(y.size() / 4);
  for (auto _ : state) {
    libyuv::ARGBToI420(f.data.data(), static_cast<int>(f.stride), y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, kW,
                       kH);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_BgraToI420_Libyuv)->Unit(benchmark::kMicrosecond);

// Ours allocates its output every frame (the picture is handed on); libyuv
// writes into a buffer kept across frames.
void BM_I420ToBgra_Ours(benchmark::State& state) {
  const CapturedFrame f = noise_frame();
  auto yuv = zelk::codec::new_yuv_buffer(kW, kH);
  zelk::codec::bgra_to_i420(yuv, f.data, kW, kH, f.stride);
  const zelk::codec::I420View view{yuv.y, yuv.u, yuv.v, kW, kW / 2, kW / 2, kW, kH};
  for (auto _ : state) benchmark::DoNotOptimize(zelk::codec::i420_to_bgra(view, kW, kH));
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_I420ToBgra_Ours)->Unit(benchmark::kMicrosecond);

void BM_I420ToBgra_Libyuv(benchmark::State& state) {
  const CapturedFrame f = noise_frame();
  auto yuv = zelk::codec::new_yuv_buffer(kW, kH);
  zelk::codec::bgra_to_i420(yuv, f.data, kW, kH, f.stride);
  Bytes out(std::size_t{kW} * kH * 4);
  for (auto _ : state) {
    libyuv::I420ToARGB(yuv.y.data(), kW, yuv.u.data(), kW / 2, yuv.v.data(), kW / 2, out.data(), kW * 4, kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_I420ToBgra_Libyuv)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Old kernels (AVX2, what the conversions ran before the AVX-512 ones), the
// kernels the conversions now pick, and libyuv, timed side by side in every
// iteration; counters are microseconds per 1080p frame and time ratios.

// Runs the steps in turn, starting one further on each iteration so that no
// step always finds the caches as the same predecessor left them: each
// iteration is one round of every step (A, B, C, A, B, C ...). Gives each
// step's time of every round in microseconds.
template <std::size_t N>
std::array<std::vector<double>, N> time_steps(benchmark::State& state, const std::array<std::function<void()>, N>& steps) {
  using Clock = std::chrono::steady_clock;
  std::array<std::vector<double>, N> us{};
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t s = (first + i) % N;
      const auto start = Clock::now();
      steps[s]();
      benchmark::ClobberMemory();
      us[s].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    first = (first + 1) % N;
  }
  return us;
}

double percentile(std::vector<double> v, double f) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(f * static_cast<double>(v.size())))];
}

// The median of a step's rounds as `name`_us, and as `name`_per_`base` the
// median of the round-by-round time ratios with their spread (10th to 90th
// percentile) as `name`_per_`base`_p10 and _p90.
void report_ratio(benchmark::State& state, const std::string& name, const std::vector<double>& step,
                  const std::string& base, const std::vector<double>& base_step) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(step.size(), base_step.size()); ++i) ratios.push_back(step[i] / base_step[i]);
  const std::string key = name + "_per_" + base;
  state.counters[key] = percentile(ratios, 0.5);
  state.counters[key + "_p10"] = percentile(ratios, 0.1);
  state.counters[key + "_p90"] = percentile(ratios, 0.9);
}

void BM_BgraToI420_OldNewLibyuv(benchmark::State& state) {
  namespace k = zelk::codec::kernels;
  if (k::avx2() == nullptr) {
    state.SkipWithError("no AVX2 on this machine");
    return;
  }
  const CapturedFrame f = noise_frame();
  auto old_yuv = zelk::codec::new_yuv_buffer(kW, kH), new_yuv = old_yuv;
  Bytes y(std::size_t{kW} * kH), u(y.size() / 4), v(y.size() / 4);
  const auto [old_us, new_us, libyuv_us] = time_steps<3>(
      state, {[&] { k::convert_to_i420(*k::avx2(), old_yuv, f.data.data(), kW, kH, f.stride); },
              [&] { benchmark::DoNotOptimize(zelk::codec::bgra_to_i420(new_yuv, f.data, kW, kH, f.stride)); },
              [&] {
                libyuv::ARGBToI420(f.data.data(), static_cast<int>(f.stride), y.data(), kW, u.data(), kW / 2,
                                   v.data(), kW / 2, kW, kH);
              }});
  state.counters["old_us"] = percentile(old_us, 0.5);
  state.counters["new_us"] = percentile(new_us, 0.5);
  state.counters["libyuv_us"] = percentile(libyuv_us, 0.5);
  report_ratio(state, "new", new_us, "libyuv", libyuv_us);  // time ratio: at most 1 is the goal
  report_ratio(state, "old", old_us, "libyuv", libyuv_us);
}
BENCHMARK(BM_BgraToI420_OldNewLibyuv)->Unit(benchmark::kMicrosecond);

// The viewer's conversion makes a new picture every frame (it is handed on),
// so it is timed both ways: as the decoder calls it, and into a kept buffer
// as libyuv is; libyuv is timed both ways too. The old path is the old
// function: the picture sized whole first, then converted.
void BM_I420ToBgra_OldNewLibyuv(benchmark::State& state) {
  namespace k = zelk::codec::kernels;
  if (k::avx2() == nullptr) {
    state.SkipWithError("no AVX2 on this machine");
    return;
  }
  const CapturedFrame f = noise_frame();
  auto yuv = zelk::codec::new_yuv_buffer(kW, kH);
  zelk::codec::bgra_to_i420(yuv, f.data, kW, kH, f.stride);
  const zelk::codec::I420View view{yuv.y, yuv.u, yuv.v, kW, kW / 2, kW / 2, kW, kH};
  const std::size_t size = std::size_t{kW} * kH * 4;
  Bytes ours_kept(size), libyuv_kept(size);
  const auto libyuv_into = [&](std::uint8_t* out) {
    libyuv::I420ToARGB(yuv.y.data(), kW, yuv.u.data(), kW / 2, yuv.v.data(), kW / 2, out, kW * 4, kW, kH);
  };
  const auto [old_us, new_us, new_kept_us, libyuv_us, libyuv_new_us] = time_steps<5>(
      state, {[&] {
                Bytes picture(size);
                k::convert_to_bgra(*k::avx2(), view, kW, kH, picture.data());
                benchmark::DoNotOptimize(picture.data());
              },
              [&] { benchmark::DoNotOptimize(zelk::codec::i420_to_bgra(view, kW, kH)); },
              [&] { k::convert_to_bgra(k::best(), view, kW, kH, ours_kept.data()); },
              [&] { libyuv_into(libyuv_kept.data()); },
              [&] {
                Bytes picture(size);
                libyuv_into(picture.data());
                benchmark::DoNotOptimize(picture.data());
              }});
  state.counters["old_us"] = percentile(old_us, 0.5);
  state.counters["new_us"] = percentile(new_us, 0.5);
  state.counters["new_kept_us"] = percentile(new_kept_us, 0.5);
  state.counters["libyuv_us"] = percentile(libyuv_us, 0.5);
  state.counters["libyuv_new_us"] = percentile(libyuv_new_us, 0.5);
  // Time ratios, at most 1 is the goal: the decoder's call against libyuv
  // into a kept buffer, and like for like (both into new pictures, both into
  // kept buffers).
  report_ratio(state, "new", new_us, "libyuv", libyuv_us);
  report_ratio(state, "new", new_us, "libyuv_new", libyuv_new_us);
  report_ratio(state, "kept", new_kept_us, "libyuv", libyuv_us);
  report_ratio(state, "old", old_us, "libyuv", libyuv_us);
}
BENCHMARK(BM_I420ToBgra_OldNewLibyuv)->Unit(benchmark::kMicrosecond);

std::vector<CapturedFrame> desktop_sequence(std::uint32_t n) {
  std::vector<CapturedFrame> frames;
  for (std::uint32_t t = 0; t < n; ++t) frames.push_back(desktop(t));
  return frames;
}

// Whole encode as the host runs it (conversion included), up to four
// OpenH264 threads, 4 Mbit/s.
void BM_H264Encode1080pDesktop(benchmark::State& state) {
  const auto frames = desktop_sequence(60);
  auto encoder = zelk::codec::new_encoder(zelk::codec::Codec::H264, kW, kH, 4'000'000);
  if (!encoder) {
    state.SkipWithError(encoder.error().message().c_str());
    return;
  }
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto out = (*encoder)->encode(frames[i % frames.size()], false);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes += out->data.size();
    ++i;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_H264Encode1080pDesktop)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decode and conversion to Bgra8 as the viewer runs them. The sequence starts
// with an IDR, so wrapping around restarts it cleanly.
void BM_H264Decode1080pDesktop(benchmark::State& state) {
  const auto frames = desktop_sequence(60);
  auto encoder = zelk::codec::new_encoder(zelk::codec::Codec::H264, kW, kH, 4'000'000);
  auto decoder = zelk::codec::new_decoder(zelk::codec::Codec::H264, kW, kH);
  if (!encoder || !decoder) {
    state.SkipWithError("cannot create the codec");
    return;
  }
  std::vector<Bytes> payloads;
  for (std::size_t t = 0; t < frames.size(); ++t) {
    auto out = (*encoder)->encode(frames[t], t == 0);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    payloads.push_back(std::move(out->data));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto pic = (*decoder)->decode(payloads[i % payloads.size()]);
    if (!pic) {
      state.SkipWithError(pic.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(pic->data.data());
    ++i;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H264Decode1080pDesktop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
