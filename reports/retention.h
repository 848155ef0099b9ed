// Returning visitors: intervals, cohorts, segments and behaviour.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/query.h"
#include "reports/engine/row_selection.h"

namespace vantelor {

class StoreView;

json::object retention(const StoreView& store, const QueryParams& q);

// The bucket of a return interval in days: "1 день", "2-7", "8-30", "31-90", "91-180", "180+".
std::string_view interval_bucket(int64_t days);

// Who a visitor is, from its earliest event: gender key, age bin and "<gender label> · <age bin>".
struct PersonSegment {
  std::string_view gender_key;
  std::string_view age_bin;
  std::string text;
};
PersonSegment person_segment(const DetectionRow& earliest_event);

}  // namespace vantelor
