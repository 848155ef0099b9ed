// The deterministic demo data generator: synthetic visit chains for the two scenarios.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vantelor {

// Trimmed, lower-cased scenario key; empty or unknown keys become "mall".
std::string normalize_scenario_key(std::string_view scenario);

// Fills the database with the scenario's synthetic events and answers
// {ok, rows_ok, batch_id, scenario, date_from, date_to}. Database errors reach the caller.
json::object load_demo_data(const std::filesystem::path& db, bool clear = true, const std::string& scenario = "mall");

// The generator's commit rhythm: it commits after every so many rows.
inline constexpr int64_t kDemoCommitEvery = 5000;

// The generator's random draws. Built on mt19937_64 alone, whose output the language fixes,
// so that the stream is the same with every compiler and standard library.
struct DemoRng {
  std::mt19937_64 engine;
  explicit DemoRng(uint64_t seed) : engine(seed) {}
};
// Uniform real in [0, 1).
double rng_u(DemoRng& r);
// Uniform integer in a..b, both ends included.
int64_t rng_int(DemoRng& r, int64_t a, int64_t b);
// Uniform real between a and b.
double rng_real(DemoRng& r, double a, double b);
// Gaussian with the given mean and standard deviation.
double rng_normal(DemoRng& r, double mean, double sd);
// e raised to a Gaussian.
double rng_lognormal(DemoRng& r, double mu, double sigma);
// A step planned at secs seconds after the visit day's midnight: unchanged within the day;
// past midnight it becomes 23:59 of the same day with the second drawn afresh (0..58).
int64_t fold_past_midnight(int64_t secs, DemoRng& r);
// One u; the first index whose running sum of weights exceeds u × the total weight.
size_t rng_weighted(DemoRng& r, const int* weights, size_t n);

}  // namespace vantelor
