#pragma once
// What every benchmark prints: the spread of repeated measurements (min / median / max) and its
// closing figure "ratio NAME VALUE", the baseline's median divided by ours (1.0 = as fast as the
// baseline, higher is better). scripts/bench collects the ratio lines.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
  size_t count = 0;
};

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The value below which the share p (0..1) of the values lie (nearest rank).
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[i];
}

inline Spread SpreadOf(const std::vector<double>& values) {
  Spread s;
  s.count = values.size();
  if (values.empty()) return s;
  s.min = *std::min_element(values.begin(), values.end());
  s.max = *std::max_element(values.begin(), values.end());
  s.median = Median(values);
  return s;
}

inline void PrintSpread(const std::string& label, const Spread& s, const char* unit) {
  std::printf("%-34s min %9.3f %s   median %9.3f %s   max %9.3f %s   (%zu runs)\n", label.c_str(), s.min, unit,
              s.median, unit, s.max, unit, s.count);
}

// "ratio NAME VALUE": baseline median / our median; 0 when either is missing.
inline void PrintRatio(const std::string& name, double baselineMedian, double ourMedian) {
  const double value = (baselineMedian > 0 && ourMedian > 0) ? baselineMedian / ourMedian : 0.0;
  std::printf("ratio %s %.3f\n", name.c_str(), value);
  std::fflush(stdout);
}

}  // namespace bench
