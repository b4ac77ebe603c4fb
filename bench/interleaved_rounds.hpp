#pragma once
// Comparing two sides on a machine that others load: each round times both,
// in alternating order (A B, B A, A B ...), so that a busy spell slows both
// alike, and keeps the ratio of that round. The figure is the median ratio;
// its spread is the lowest and highest ratio and the middle half (p25..p75).
// The load average at the end goes with the figures.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelk::bench {

struct RatioSpread {
  double median = 0, p25 = 0, p75 = 0, min = 0, max = 0;
};

inline RatioSpread spread_of(std::vector<double> ratios) {
  RatioSpread s;
  if (ratios.empty()) return s;
  std::sort(ratios.begin(), ratios.end());
  auto at = [&](double q) { return ratios[static_cast<std::size_t>(q * static_cast<double>(ratios.size() - 1) + 0.5)]; };
  s.median = at(0.5);
  s.p25 = at(0.25);
  s.p75 = at(0.75);
  s.min = ratios.front();
  s.max = ratios.back();
  return s;
}

// Counters `name` (the median), `name_p25`, `name_p75`, `name_min`,
// `name_max`, and `load1` (the one-minute load average).
inline void report_ratio(benchmark::State& state, const std::string& name, const std::vector<double>& ratios) {
  const RatioSpread s = spread_of(ratios);
  state.counters[name] = s.median;
  state.counters[name + "_p25"] = s.p25;
  state.counters[name + "_p75"] = s.p75;
  state.counters[name + "_min"] = s.min;
  state.counters[name + "_max"] = s.max;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

}  // namespace zelk::bench
