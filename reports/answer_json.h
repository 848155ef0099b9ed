// Small pieces of JSON that the report answers share: statistics that may be missing, and the
// fixed figures the answers carry.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace vantelor {

// A statistic as the answers send it: the number, or null when there is none.
inline json::value number_or_null(std::optional<double> v) { return v ? json::value(*v) : json::value(nullptr); }

// The "source" of perf in the answers: the reports read the local store.
inline constexpr std::string_view kLocalSource = "локальная база";

// The "total_ms" of perf in the answers: fixed figures, not measurements, which the pages show
// as they are. Each keeps the JSON type it has always had (a double, or the integer 0).
inline constexpr double kFixedTotalMs = 1.0;         // metadata, the empty main payload, retention
inline constexpr double kFixedPayloadTotalMs = 2.0;  // the main payload over rows
inline constexpr int64_t kFixedEmptyTotalMs = 0;     // the empty retention answer

}  // namespace vantelor
