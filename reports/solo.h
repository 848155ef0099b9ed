// Per-visitor ("solo") analytics: the export of visits and the detail of one visitor.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include "common/json.h"
#include "common/query.h"
#include "reports/engine/row_selection.h"

namespace vantelor {

class StoreView;

json::object solo_export(const StoreView& store, const QueryParams& q);
// The same answer as its JSON text, written without building the tree of its visit records.
std::string solo_export_text(const StoreView& store, const QueryParams& q);
// The same, with the visits counted on both cores from selections of parallel_rows rows on
// (kParallelRows above): the answer is the same whatever the number.
std::string solo_export_text_split_from(const StoreView& store, const QueryParams& q, size_t parallel_rows);
json::object solo_visitor_detail(const StoreView& store, const QueryParams& q);

// The operations of the export, open to tests.

// The role of an event in a visit: its event type when that is exactly "entry", "zone" or "exit"
// in any letter case; else "exit" when its zone title names an exit, "entry" when it names an
// entrance or the visit has no step yet (step_idx 0); else "zone". steps_len plays no part.
std::string_view solo_role_for_row(const DetectionRow& row, int64_t step_idx = 0, int64_t steps_len = 1);

// The Russian label of the kind of route a signature ("entry:Вход > exit:Выход") describes.
std::string_view solo_route_type(std::string_view signature);

// The duration bucket of a visit duration in seconds ("0-5 мин" .. "4+ ч"); a null duration counts
// as 0, a value that is not a number gives "Нет длительности".
std::string_view solo_duration_bucket(std::optional<double> seconds);

}  // namespace vantelor
