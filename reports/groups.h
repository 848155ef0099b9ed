// Group analytics, the group detail and the fixed answers of features the demo does not carry.
//
// A group is one group id on one day: the events of a selection that carry it, and the persons
// of those events. The group table is built once per request (group_table); the per-visitor export
// leaves the persons of its groups out (grouped_persons).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/query.h"
#include "reports/engine/row_selection.h"

namespace vantelor {

class StoreView;

// One group: the events of one trimmed group id on one day.
struct GroupRecord {
  std::string key;                    // "YYYY-MM-DD:<group id>", the group key
  std::span<const uint32_t> rows;     // positions of its events in the selection, in selection order
  std::span<const uint32_t> members;  // person numbers of its members, in order of their first event
  int64_t duration = 0;               // largest duration_sec of its events; 0 when none has one

  // The part of the key before its first colon.
  std::string_view day() const { return std::string_view(key).substr(0, key.find(':')); }
};

// The groups of a selection in order of their first event. The spans of the records point into
// the table's own storage: move the table freely, never copy it.
struct GroupTable {
  std::vector<GroupRecord> groups;
  std::vector<uint32_t> row_store, member_store;

  GroupTable() = default;
  GroupTable(GroupTable&&) noexcept = default;
  GroupTable& operator=(GroupTable&&) noexcept = default;
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;

  // The group with that key, or null.
  const GroupRecord* find(std::string_view key) const;
};

// Groups the rows of the selection by group key (events without a group id belong to none).
GroupTable group_table(const Selection& sel);
// One flag per person number of the selection: a member of some group of its group table, that
// is a person with an event whose group id is not blank. One pass, without the table.
std::vector<uint8_t> grouped_persons(const Selection& sel);

json::object group_summary(const StoreView& store, const QueryParams& q);
json::object group_size(const StoreView& store, const QueryParams& q);
json::object group_routes(const StoreView& store, const QueryParams& q, const std::string& quality);
// The group list; with a whole-number limit only the page of at most limit groups from offset
// (default 0) on, their ids and total as in the whole list, so the web app need not fetch
// thousands of groups to show twenty.
json::object group_groups(const StoreView& store, const QueryParams& q);
// The same answer as JSON text, written without a tree: tens of megabytes over a large store.
std::string group_groups_text(const StoreView& store, const QueryParams& q);
json::object group_validate(const QueryParams& q);
json::object group_detail(const StoreView& store, const QueryParams& q);
json::object group_debug_frames(const QueryParams& q);
json::object group_export_debug_pack(const QueryParams& q);
json::object object_plan_active(const QueryParams& q);
json::object visitor_routes_3d(const QueryParams& q);

}  // namespace vantelor
