// The labels rows are sorted under in the answers: gender, age and quality bins, hours and
// weekdays, camera roles, zone titles, and the buckets of a period.
//
// All are pure functions of their arguments. Texts returned as std::string_view are either fixed
// texts or views into the rows given (valid while their Selection lives).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_time.h"
#include "reports/engine/row_table.h"

namespace vantelor {

inline constexpr std::array<std::string_view, 8> kAgeBins = {"0-12",  "13-17", "18-24", "25-34",
                                                             "35-44", "45-54", "55-64", "65+"};
inline constexpr std::string_view kNoAgeBinLabel = "—";  // an age that no bin holds, or none

inline constexpr std::array<std::string_view, 10> kQualityBins = {"0-9",   "10-19", "20-29", "30-39", "40-49",
                                                                  "50-59", "60-69", "70-79", "80-89", "90-100"};

// "00:00" .. "23:00": the hour labels of every hourly series.
inline constexpr std::array<std::string_view, 24> kHourLabels = {
    "00:00", "01:00", "02:00", "03:00", "04:00", "05:00", "06:00", "07:00", "08:00", "09:00", "10:00", "11:00",
    "12:00", "13:00", "14:00", "15:00", "16:00", "17:00", "18:00", "19:00", "20:00", "21:00", "22:00", "23:00"};

// Weekday labels, Monday first.
inline constexpr std::array<std::string_view, 7> kDaysRu = {"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"};

// A row's camera as the answers name it: its id trimmed, or "Не указана".
std::string_view camera_label(const DetectionRow& r);

// "m", "f" or "u" for a gender text in any of its spellings (Russian included); a null gender
// reads as the empty text, which is "u".
std::string_view gender_key_of(std::string_view gender);
// "Мужчины", "Женщины", or "Не определено" for "u" and anything else.
std::string_view gender_label(std::string_view key);
// The gender keys of the answers, in the order of their counters.
inline constexpr std::array<std::string_view, 3> kGenderKeys = {"m", "f", "u"};

// The bin of kAgeBins that holds the age, or kNoAgeBinLabel for a null or negative age.
// (DetectionRow::age is already an integer: see there for ages stored in other forms.)
std::string_view age_bin_of(std::optional<int64_t> age);

// "exit" when label or event type names an exit (tested first), else "entry" when one names
// an entrance, else "zone". Case-insensitive substring tests, Russian words included.
std::string_view camera_role(std::string_view label, std::string_view event_type = {});

// The row's zone, else its camera, trimmed; "Зона без названия" when both are empty.
std::string_view zone_title_of(const DetectionRow& row);

// The bin of kQualityBins of a confidence (as quality_pct reads it); a null confidence is "70-79".
std::string_view quality_bucket(std::optional<double> confidence);

// The most day buckets a plan holds (a little over a century): no real range comes near it,
// while a request for 0001-01-01..9999-12-31 would otherwise ask for millions of labels.
inline constexpr int kMaxBucketDays = 36600;

// "hour" with the 24 kHourLabels for ranges of one or two days (both days fold into the same
// hours), else "day" with one "YYYY-MM-DD" label per day from d1 to d2, cut after the first
// kMaxBucketDays days.
struct BucketPlan {
  std::string_view kind;
  std::vector<std::string> labels;
};
BucketPlan bucket_plan(Date d1, Date d2);

}  // namespace vantelor
