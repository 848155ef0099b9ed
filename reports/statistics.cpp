// Median and percentile.
#include "reports/statistics.h"

namespace vantelor {

std::optional<double> median_of_counts(std::vector<std::pair<double, int64_t>> counts) {
  std::sort(counts.begin(), counts.end());
  int64_t n = 0;
  for (const auto& c : counts) n += c.second;
  if (n == 0) return std::nullopt;
  // the values at 0-based positions k and, for an even count, k − 1
  auto at = [&](int64_t k) {
    for (const auto& [value, count] : counts) {
      if (k < count) return value;
      k -= count;
    }
    return counts.back().first;
  };
  const double upper = at(n / 2);
  if (n % 2 == 1) return upper;
  return (at(n / 2 - 1) + upper) / 2.0;
}

namespace detail {

std::optional<double> median_of(std::vector<double> a) {
  if (a.empty()) return std::nullopt;
  size_t n = a.size(), mid = n / 2;
  std::nth_element(a.begin(), a.begin() + static_cast<ptrdiff_t>(mid), a.end());
  double upper = a[mid];
  if (n % 2 == 1) return upper;
  double lower = *std::max_element(a.begin(), a.begin() + static_cast<ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

std::optional<double> percentile_of(std::vector<double> a, double pct) {
  if (a.empty()) return std::nullopt;
  double k = static_cast<double>(a.size() - 1) * pct / 100.0;
  double f = std::floor(k), c = std::ceil(k);
  auto rank = [&](double r) {
    auto it = a.begin() + static_cast<ptrdiff_t>(r);
    std::nth_element(a.begin(), it, a.end());
    return *it;
  };
  if (f == c) return rank(k);
  double lo = rank(f);
  // after nth_element at f, everything after f is >= a[f]: the next rank is their minimum
  double hi = *std::min_element(a.begin() + static_cast<ptrdiff_t>(f) + 1, a.end());
  return lo * (c - k) + hi * (k - f);
}

}  // namespace detail

}  // namespace vantelor
