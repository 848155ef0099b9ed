// The statistics of the answers: percentages and shares, mean, median and percentile.
//
// Every percentage an answer carries is worked out by percent_of, so that the same counts give
// the same figure, to the last digit, in every report.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vantelor {

// ---- Percentages -----------------------------------------------------------------------------

// Which operation comes first: part × 100 / whole and part / whole × 100 may differ in the last
// digit, and each answer keeps the order it has always had.
enum class PercentOrder { scale_first, divide_first };

// part as a percentage of whole. A whole of 0 gives what the division gives: callers that may
// meet one guard it (share_pct, or null in the answer).
constexpr double percent_of(double part, double whole, PercentOrder order = PercentOrder::scale_first) {
  return order == PercentOrder::scale_first ? part * 100.0 / whole : part / whole * 100.0;
}

// The share of a count in a whole count, in percent; a whole of 0 reads as 1, so an empty
// whole gives 0.
inline double share_pct(int64_t part, int64_t whole) {
  return percent_of(static_cast<double>(part), static_cast<double>(std::max<int64_t>(1, whole)));
}

// (current − previous) × 100 / previous; null when previous is null or 0.
inline std::optional<double> percent_change(double current, std::optional<double> previous) {
  if (!previous || *previous == 0) return std::nullopt;
  return percent_of(current - *previous, *previous);
}

// Quality percent of a confidence: a confidence of at most 1 is a fraction, anything above it
// is already a percent.
inline double quality_pct(double c) { return c <= 1.0 ? percent_of(c, 1.0) : c; }

// ---- Mean, median, percentile ----------------------------------------------------------------
// The sequences below may hold numbers or std::optional numbers; nulls are dropped.

namespace detail {
template <class T>
bool present(const T&) {
  return true;
}
template <class T>
bool present(const std::optional<T>& v) {
  return v.has_value();
}
template <class T>
double number(const T& v) {
  return static_cast<double>(v);
}
template <class T>
double number(const std::optional<T>& v) {
  return static_cast<double>(*v);
}
template <class R>
std::vector<double> numbers(const R& values) {
  std::vector<double> out;
  if constexpr (requires { values.size(); }) out.reserve(values.size());
  for (const auto& v : values)
    if (present(v)) out.push_back(number(v));
  return out;
}
std::optional<double> median_of(std::vector<double> a);
std::optional<double> percentile_of(std::vector<double> a, double pct);
}  // namespace detail

// Sum (left to right) divided by count; null when nothing is left.
template <class R>
std::optional<double> average(const R& values) {
  double sum = 0;
  size_t n = 0;
  for (const auto& v : values)
    if (detail::present(v)) {
      sum += detail::number(v);
      ++n;
    }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

// The middle value, or the mean of the two middle values; null when nothing is left.
template <class R>
std::optional<double> median(const R& values) {
  return detail::median_of(detail::numbers(values));
}

// The median of numbers given as (value, how many times) pairs, equal to median of the
// numbers written out: for a column's few distinct values counted over many rows.
std::optional<double> median_of_counts(std::vector<std::pair<double, int64_t>> counts);

// Linear interpolation between the two nearest ranks, k = (n − 1) × pct / 100; pct in 0..100.
template <class R>
std::optional<double> percentile(const R& values, double pct) {
  return detail::percentile_of(detail::numbers(values), pct);
}

// median() and percentile(·, 90) of the numbers number(v) of the values, selected in one copy:
// the percentile's ranks lie in the part above the median that selecting the median leaves.
// number must keep the values' order.
template <class T, class Number>
std::pair<std::optional<double>, std::optional<double>> median_and_p90(std::vector<T> a, Number number) {
  const size_t n = a.size();
  if (n <= 2) {
    std::vector<double> s;
    s.reserve(n);
    for (const T& v : a) s.push_back(number(v));
    return {median(s), percentile(s, 90)};
  }
  const size_t mid = n / 2;
  const auto at = [&](size_t i) { return a.begin() + static_cast<ptrdiff_t>(i); };
  std::nth_element(a.begin(), at(mid), a.end());
  double p50 = number(a[mid]);
  if (n % 2 == 0) p50 = (number(*std::max_element(a.begin(), at(mid))) + p50) / 2.0;
  const double k = static_cast<double>(n - 1) * 90 / 100.0;  // as percentile() works it out
  const double f = std::floor(k), c = std::ceil(k);
  const auto fi = static_cast<size_t>(f);
  std::nth_element(at(mid), at(fi), a.end());
  double p90 = number(a[fi]);
  if (f != c) p90 = p90 * (c - k) + number(*std::min_element(at(fi + 1), a.end())) * (k - f);
  return {p50, p90};
}
inline std::pair<std::optional<double>, std::optional<double>> median_and_p90(std::vector<double> a) {
  return median_and_p90(std::move(a), [](double v) { return v; });
}

}  // namespace vantelor
