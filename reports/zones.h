// Zone analytics over visit chains, and the scenarios report.
//
// A visit chain is all events of one person on one calendar day, in time order. Every zone
// report works from one Selection: its rows are read once, their zones and roles are worked
// out once (RowZones), and the chains hold pointers to the rows, never copies.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/query.h"
#include "reports/engine/row_selection.h"
#include "reports/engine/text_index.h"

namespace vantelor {

class StoreView;

// The zone of every row of a selection, by row index.
struct RowZones {
  TextIndex titles;       // zone titles (zone_title_of), numbered in order of first sight
  Column<uint32_t> zone;  // the number of each row's zone title
};
RowZones row_zones(const Selection& sel);

struct VisitChain {
  const DetectionRow* first = nullptr;  // its first row
  uint32_t begin = 0, size = 0;         // its rows in VisitChains::members
  int64_t duration = 0;                 // the largest duration_sec of its rows, at least 0
  bool has_entry = false;
  bool has_exit = false;

  std::string_view day() const { return first->day(); }        // "YYYY-MM-DD"
  std::string_view person() const { return first->person(); }  // the person key
  std::string key() const { return std::string(day()) + ":" + std::string(person()); }
};

struct VisitChains {
  // Of a large selection, on large pages: a few faults where thousands would be.
  Column<VisitChain> chains;            // in order of each chain's first row
  Column<const DetectionRow*> members;  // rows grouped by chain, each chain's in time order

  std::span<const DetectionRow* const> rows(const VisitChain& c) const {
    return std::span<const DetectionRow* const>(members).subspan(c.begin, c.size);
  }
};

// The visit chains of a selection (rows in dt, id order, as select_rows gives them), in one pass.
// The chains point into sel: they are valid while it lives.
VisitChains visit_chains(const Selection& sel);

// Both, of a large selection on both cores at once.
struct ZonedChains {
  RowZones zones;
  VisitChains chains;
};
ZonedChains zoned_chains(const Selection& sel);

json::object zone_summary(const StoreView& store, const QueryParams& q);
json::object zone_pairs(const StoreView& store, const QueryParams& q);
json::object zone_hourly(const StoreView& store, const QueryParams& q);
json::object zone_duration(const StoreView& store, const QueryParams& q);
json::object zone_quality(const StoreView& store, const QueryParams& q);
json::object zone_coverage(const StoreView& store, const QueryParams& q);
json::object zone_meta();
json::object zone_custom_route(const StoreView& store, const QueryParams& q, const json::object& body);
json::object scenarios(const StoreView& store, const QueryParams& q);

}  // namespace vantelor
