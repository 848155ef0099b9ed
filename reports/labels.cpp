// The labels rows are sorted under: gender, age and quality bins, camera roles, zone titles,
// the buckets of a period.
#include "reports/labels.h"

#include <cmath>

#include "common/text.h"
#include "reports/statistics.h"

namespace vantelor {

std::string_view gender_key_of(std::string_view gender) {
  std::string_view t = trim_view(gender);
  if (t == "male") return "m";
  if (t == "female") return "f";
  // the longest spelling is "мужчина" (14 bytes); nothing longer lowers to one
  if (t.empty() || t.size() > 32) return "u";
  // Reused by later calls on the same thread, which is harmless because only fixed texts are
  // returned.
  thread_local std::string low;
  low.clear();
  lower_append(low, t);
  static const std::string_view men[] = {"m", "man", "male", "м", "муж", "мужчина"};
  static const std::string_view women[] = {"f", "woman", "female", "ж", "жен", "женщина"};
  for (auto w : men)
    if (low == w) return "m";
  for (auto w : women)
    if (low == w) return "f";
  return "u";
}

std::string_view gender_label(std::string_view key) {
  if (key == "m") return "Мужчины";
  if (key == "f") return "Женщины";
  return "Не определено";
}

std::string_view age_bin_of(std::optional<int64_t> age) {
  if (!age || *age < 0) return kNoAgeBinLabel;
  // Position i here must stay matched with kAgeBins[i]. Age 30 passes 12, 17 and 24, stops at 34
  // and gets "25-34".
  static const int64_t upper[] = {12, 17, 24, 34, 44, 54, 64};
  for (size_t i = 0; i < 7; ++i)
    if (*age <= upper[i]) return kAgeBins[i];
  return kAgeBins[7];
}

std::string_view camera_role(std::string_view label, std::string_view event_type) {
  thread_local std::string text;
  text.clear();
  lower_append(text, label);
  text.push_back(' ');
  lower_append(text, event_type);
  // Exit is tested first, so a label naming both, such as "Entry/Exit", counts as an exit.
  if (text.find("exit") != std::string::npos || text.find("выход") != std::string::npos) return "exit";
  if (text.find("entry") != std::string::npos || text.find("entrance") != std::string::npos ||
      text.find("вход") != std::string::npos)
    return "entry";
  return "zone";
}

// A zone of nothing but whitespace counts as missing and falls through to the camera.
std::string_view zone_title_of(const DetectionRow& row) {
  if (row.zone()) {
    std::string_view z = trim_view(*row.zone());
    if (!z.empty()) return z;
  }
  if (row.camera_id()) {
    std::string_view c = trim_view(*row.camera_id());
    if (!c.empty()) return c;
  }
  return "Зона без названия";
}

std::string_view quality_bucket(std::optional<double> confidence) {
  if (!confidence) return kQualityBins[7];
  const double v = quality_pct(*confidence);
  double idx = std::floor(v / 10.0);
  // Index 0 is settled before the cast, which is undefined for negative numbers and NaN; the next
  // test keeps 100, index 10, inside the array.
  if (!(idx > 0)) return kQualityBins[0];  // negative values (and NaN, never stored)
  if (idx >= 9) return kQualityBins[9];
  return kQualityBins[static_cast<size_t>(idx)];
}

BucketPlan bucket_plan(Date d1, Date d2) {
  BucketPlan plan;
  int days = (d2 - d1) + 1;
  // The 1st to the 2nd is 2 days and gives hours; the 1st to the 3rd is 3 and gives days.
  if (days <= 2) {
    plan.kind = "hour";
    plan.labels.assign(kHourLabels.begin(), kHourLabels.end());
    return plan;
  }
  plan.kind = "day";
  // Subtracting 1 makes the cut plan hold exactly kMaxBucketDays labels, because the loop below
  // includes last.
  Date last = days > kMaxBucketDays ? d1 + (kMaxBucketDays - 1) : d2;
  plan.labels.reserve(static_cast<size_t>(last - d1) + 1);
  for (Date d = d1; d <= last; d = d + 1) plan.labels.push_back(d.text());
  return plan;
}

std::string_view camera_label(const DetectionRow& r) {
  // A null id becomes an empty view, so one test covers null, empty and blank ids. Otherwise the
  // result points into the row.
  const std::string_view label = r.camera_id() ? trim_view(*r.camera_id()) : std::string_view();
  return label.empty() ? "Не указана" : label;
}

}  // namespace vantelor
