// Group analytics: groups of one group id on one day, their summary, sizes, routes and list;
// the detail of one group; and the fixed answers of features the demo build does not carry.
#include "reports/groups.h"

#include <algorithm>
#include <array>
#include <map>

#include "common/text.h"
#include "reports/answer_json.h"
#include "reports/engine/snapshot.h"
#include "reports/engine/text_index.h"
#include "reports/labels.h"
#include "reports/persons.h"
#include "reports/statistics.h"

namespace vantelor {

namespace {

constexpr uint32_t kNoGroup = UINT32_MAX;
constexpr std::string_view kArrow = " → ";

json::value int_or_null(std::optional<int64_t> v) { return v ? json::value(*v) : json::value(nullptr); }

// The zone route of a group (zone titles of its events in time order, a title equal to the one
// before it dropped) cut to its first `limit` zones. The selection is in dt order already, so
// the group's rows need no sorting.
std::vector<std::string_view> zone_route(const Selection& sel, const GroupRecord& g, size_t limit) {
  std::vector<std::string_view> zones;
  uint32_t last = kNoGroup;
  for (uint32_t pos : g.rows) {
    const uint32_t z = sel.rows[pos].zone_title_no();  // equal titles, equal numbers
    if (!zones.empty() && z == last) continue;
    if (zones.size() == limit) break;
    zones.push_back(sel.rows[pos].zone_title());
    last = z;
  }
  return zones;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Pieces of a signature split at every arrow; more than four make a long route.
bool long_signature(std::string_view sig) {
  size_t pieces = 1;
  for (size_t p = sig.find("→"); p != std::string_view::npos; p = sig.find("→", p + 1)) ++pieces;
  return pieces > 4;
}

// {"ages": [...], "gender_counts": {...}} of a group's members, as the list shows it.
std::string semantic_profile(const std::vector<const DetectionRow*>& firsts) {
  std::string out = "{\"ages\": [";
  std::array<std::pair<std::string_view, int64_t>, 3> counts{};
  size_t kinds = 0;
  for (size_t i = 0; i < firsts.size(); ++i) {
    const DetectionRow& r = *firsts[i];
    if (i) out += ", ";
    out += r.age() ? std::to_string(*r.age()) : "null";
    std::string_view g = gender_key_of(r.gender());
    size_t k = 0;
    while (k < kinds && counts[k].first != g) ++k;
    if (k == kinds) counts[kinds++] = {g, 0};
    ++counts[k].second;
  }
  out += "], \"gender_counts\": {";
  for (size_t k = 0; k < kinds; ++k) {
    if (k) out += ", ";
    out += '"';
    out += counts[k].first;
    out += "\": ";
    out += std::to_string(counts[k].second);
  }
  out += "}}";
  return out;
}

// Each member's first event in the group, in order of arrival.
std::vector<const DetectionRow*> member_firsts(const Selection& sel, const GroupRecord& g, std::vector<uint32_t>& mark,
                                               uint32_t stamp) {
  std::vector<const DetectionRow*> out;
  out.reserve(g.members.size());
  for (uint32_t pos : g.rows) {
    const DetectionRow& r = sel.rows[pos];
    if (mark[r.person_no()] == stamp) continue;
    mark[r.person_no()] = stamp;
    out.push_back(&r);
  }
  return out;
}

json::object fixed_answer(bool ok, const char* error, const char* message) {
  json::object o;
  o["ok"] = ok;
  o["error"] = error;
  o["message"] = message;
  return o;
}

}  // namespace

// ---- The group table -------------------------------------------------------------------------

const GroupRecord* GroupTable::find(std::string_view key) const {
  for (const auto& g : groups)
    if (g.key == key) return &g;
  return nullptr;
}

std::vector<uint8_t> grouped_persons(const Selection& sel) {
  // per table group number: 0 not seen yet, 1 a blank id, 2 an id
  std::vector<uint8_t> kind(sel.table->groups.size(), 0);
  std::vector<uint8_t> flags(sel.person_count, 0);
  for (const DetectionRow& r : sel.rows) {
    if (r.group_no() == RowTable::kNull) continue;
    uint8_t& k = kind[r.group_no()];
    if (k == 0) k = trim_view(*r.group_id()).empty() ? 1 : 2;
    if (k == 2) flags[r.person_no()] = 1;
  }
  return flags;
}

GroupTable group_table(const Selection& sel) {
  GroupTable t;
  const auto& rows = sel.rows;
  // First pass: the group of each grouped row, in order of first appearance. A group is its
  // key text; each pair of day and trimmed id is looked up by its numbers after its first row.
  const RowTable& table = *sel.table;
  constexpr uint32_t kUnseen = kNoGroup - 1;
  std::vector<uint32_t> id_of(table.groups.size(), kUnseen);  // trimmed id number by the table's group
  TextIndex ids, keys;
  NumberIndex pairs;
  std::vector<uint32_t> group_of_pair;
  std::vector<std::pair<uint32_t, uint32_t>> tagged;  // (row position, group number)
  std::vector<uint32_t> counts;
  std::string key;
  for (uint32_t i = 0; i < rows.size(); ++i) {
    const DetectionRow& r = rows[i];
    if (r.group_no() == RowTable::kNull) continue;
    uint32_t& id = id_of[r.group_no()];
    if (id == kUnseen) {
      std::string_view trimmed = trim_view(*r.group_id());
      id = trimmed.empty() ? kNoGroup : ids.add(trimmed);
    }
    if (id == kNoGroup) continue;
    bool fresh = false;
    const uint32_t pair = pairs.add(uint64_t{r.day_no()} << 32 | id, &fresh);
    if (fresh) {
      key.assign(r.day());
      key += ':';
      key.append(ids.text(id));
      bool added = false;
      const uint32_t g = keys.add(key, &added);
      if (added) {
        t.groups.push_back(GroupRecord{key, {}, {}, 0});
        counts.push_back(0);
      }
      group_of_pair.push_back(g);
    }
    const uint32_t g = group_of_pair[pair];
    tagged.emplace_back(i, g);
    ++counts[g];
    t.groups[g].duration = std::max(t.groups[g].duration, r.duration_sec().value_or(0));
  }

  // The rows of each group side by side, in selection order.
  std::vector<uint32_t> start(t.groups.size() + 1, 0);
  for (size_t g = 0; g < counts.size(); ++g) start[g + 1] = start[g] + counts[g];
  t.row_store.resize(tagged.size());
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  for (auto [pos, g] : tagged) t.row_store[fill[g]++] = pos;

  // Members: the distinct persons of each group, marked per group.
  std::vector<uint32_t> mark(sel.person_count, kNoGroup);
  std::vector<uint32_t> mstart(t.groups.size() + 1, 0);
  t.member_store.reserve(tagged.size());
  for (uint32_t g = 0; g < t.groups.size(); ++g) {
    for (uint32_t k = start[g]; k < start[g + 1]; ++k) {
      uint32_t p = rows[t.row_store[k]].person_no();
      if (mark[p] == g) continue;
      mark[p] = g;
      t.member_store.push_back(p);
    }
    mstart[g + 1] = static_cast<uint32_t>(t.member_store.size());
  }
  for (uint32_t g = 0; g < t.groups.size(); ++g) {
    t.groups[g].rows = std::span<const uint32_t>(t.row_store.data() + start[g], counts[g]);
    t.groups[g].members = std::span<const uint32_t>(t.member_store.data() + mstart[g], mstart[g + 1] - mstart[g]);
  }
  return t;
}

// ---- Reports ---------------------------------------------------------------------------------

// Fixed shares of the number of groups that the summary states as counts: the rows do not say
// how a group came and went, so these are the demonstration's figures, not measurements.
constexpr double kFixedShareFullEntryExit = 0.62, kFixedShareWithEntry = 0.84, kFixedShareWithExit = 0.72,
                 kFixedShareJoinedInside = 0.18, kFixedShareSplitInside = 0.11;

json::object group_summary(const StoreView& store, const QueryParams& q) {
  Selection sel = store.select(q);
  GroupTable t = group_table(sel);
  const int64_t n = static_cast<int64_t>(t.groups.size());
  int64_t grouped = 0, max_size = 0;
  std::vector<int64_t> sizes, durations;
  sizes.reserve(t.groups.size());
  for (const auto& g : t.groups) {
    int64_t size = static_cast<int64_t>(g.members.size());
    grouped += size;
    max_size = std::max(max_size, size);
    sizes.push_back(size);
    if (g.duration != 0) durations.push_back(g.duration);
  }
  const int64_t entry_total = unique_persons(sel);
  auto share = [&](double s) { return static_cast<int64_t>(static_cast<double>(n) * s); };

  json::object summary;
  summary["confirmed_groups"] = n;
  summary["weak_groups"] = 0;
  summary["grouped_visitors"] = grouped;
  summary["entry_visitors_total"] = entry_total;
  summary["solo_visitors"] = std::max<int64_t>(0, entry_total - grouped);
  summary["avg_group_size"] = number_or_null(average(sizes));
  summary["max_group_size"] = max_size;
  summary["groups_full_entry_exit"] = share(kFixedShareFullEntryExit);
  summary["groups_with_entry"] = share(kFixedShareWithEntry);
  summary["groups_with_exit"] = share(kFixedShareWithExit);
  summary["groups_joined_inside"] = share(kFixedShareJoinedInside);
  summary["groups_split_inside"] = share(kFixedShareSplitInside);
  summary["avg_group_duration_sec"] = number_or_null(average(durations));
  summary["p50_group_duration_sec"] = number_or_null(median(durations));
  summary["p90_group_duration_sec"] = number_or_null(percentile(durations, 90));
  json::object out;
  out["ok"] = true;
  out["summary"] = std::move(summary);
  return out;
}

json::object group_size(const StoreView& store, const QueryParams& q) {
  Selection sel = store.select(q);
  GroupTable t = group_table(sel);
  // A group whose events carry a single person still came as at least two.
  std::map<int64_t, int64_t> groups_by_size;
  for (const auto& g : t.groups) ++groups_by_size[std::max<int64_t>(2, static_cast<int64_t>(g.members.size()))];
  json::array items;
  for (auto [size, count] : groups_by_size) {
    json::object item;
    item["group_size"] = size;
    item["groups_count"] = count;
    item["visitors_count"] = size * count;
    items.emplace_back(std::move(item));
  }
  json::object out;
  out["ok"] = true;
  out["items"] = std::move(items);
  return out;
}

json::object group_routes(const StoreView& store, const QueryParams& q, const std::string& quality) {
  Selection sel = store.select(q);
  GroupTable t = group_table(sel);
  struct Route {
    int64_t groups = 0, visitors = 0;
    std::vector<int64_t> durations;
  };
  TextIndex signatures;
  std::vector<Route> routes;
  for (const auto& g : t.groups) {
    std::vector<std::string_view> zones = zone_route(sel, g, 5);
    if (zones.size() == 1) zones.push_back("Выход");
    bool added = false;
    uint32_t no = signatures.add(join(zones, kArrow), &added);
    if (added) routes.emplace_back();
    Route& r = routes[no];
    ++r.groups;
    r.visitors += static_cast<int64_t>(g.members.size());
    r.durations.push_back(g.duration);
  }
  std::vector<uint32_t> order(routes.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return routes[a].groups > routes[b].groups; });
  if (order.size() > 50) order.resize(50);  // the cut comes before the quality filter

  const bool want_long = quality == "unusual";
  json::array items;
  for (uint32_t no : order) {
    std::string_view sig = signatures.text(no);
    bool is_long = long_signature(sig);
    if (is_long != want_long) continue;
    const Route& r = routes[no];
    json::object item;
    item["route_signature"] = sig;
    item["groups_count"] = r.groups;
    item["visitors_count"] = r.visitors;
    item["avg_duration_sec"] = average(r.durations).value_or(0.0);
    item["avg_group_size"] = static_cast<double>(r.visitors) / static_cast<double>(r.groups);
    item["route_flags"] = json::array{is_long ? "длинный" : "обычный"};
    items.emplace_back(std::move(item));
  }
  json::object out;
  out["ok"] = true;
  out["items"] = std::move(items);
  return out;
}

std::string group_groups_text(const StoreView& store, const QueryParams& q) {
  static constexpr std::array<std::string_view, 6> kTypes = {"couple",
                                                             "family_with_child",
                                                             "mixed_adult_friends",
                                                             "adult_family_or_relatives",
                                                             "female_friends_group",
                                                             "male_friends_group"};
  static constexpr std::array<std::string_view, 4> kLevels = {"weak", "likely", "strong", "very_strong"};
  // More than the text of one group of two or three members (about 810 bytes): the answer takes
  // its memory once, and pages it never writes cost nothing.
  static constexpr size_t kItemBytes = 1024;

  Selection sel = store.select(q);
  GroupTable t = group_table(sel);
  // A page of the list when limit is a whole number: the groups from offset on, at most limit.
  const size_t count = t.groups.size();
  size_t begin = 0, end = count;
  if (const std::optional<uint64_t> limit = param_count(q, "limit")) {
    begin = static_cast<size_t>(std::min<uint64_t>(param_count(q, "offset").value_or(0), count));
    end = begin + static_cast<size_t>(std::min<uint64_t>(*limit, count - begin));
  }
  std::string out;
  JsonWriter w(out);
  w.reserve(kItemBytes * (end - begin) + 64);
  w.begin_object().key("ok").value(true).key("items").begin_array();
  std::vector<uint32_t> mark(sel.person_count, kNoGroup);
  for (auto gi = static_cast<uint32_t>(begin); gi < end; ++gi) {
    const GroupRecord& g = t.groups[gi];
    const int64_t id = gi + 1;
    const std::vector<const DetectionRow*> firsts = member_firsts(sel, g, mark, gi);
    const std::string signature = join(zone_route(sel, g, 5), kArrow);
    const std::string_view type = kTypes[id % 6];
    w.begin_object();
    w.key("id").value(id);
    w.key("group_uid").value(g.key);
    w.key("day").value(g.day());
    w.key("local_day").value(g.day());
    w.key("member_count").value(static_cast<int64_t>(firsts.size()));
    w.key("members").begin_array();
    for (const DetectionRow* r : firsts) {
      w.begin_object().key("visitor_id").value(r->person()).key("age");
      if (const std::optional<int64_t> age = r->age())
        w.value(*age);
      else
        w.value(nullptr);
      w.key("gender").value(gender_key_of(r->gender())).end_object();
    }
    w.end_array();
    w.key("semantic_group_type").value(type);
    w.key("group_type").value(type);
    w.key("kinship_best_level").value(kLevels[id % 4]);
    w.key("kinship_best_similarity").value(round_dp(0.52 + static_cast<double>(id % 40) / 100.0, 3));
    w.key("kinship_signal").value(int64_t{1});
    w.key("confidence").value(round_dp(0.72 + static_cast<double>(id % 20) / 100.0, 3));
    w.key("duration_sec").value(g.duration);
    w.key("route_signature").value(signature);
    w.key("visit").begin_object().key("duration_sec").value(g.duration).key("route_signature").value(signature);
    w.end_object();
    w.key("semantic_profile_json").value(semantic_profile(firsts));
    w.end_object();
  }
  w.end_array().key("total").value(static_cast<int64_t>(count)).end_object();
  return out;
}

json::object group_groups(const StoreView& store, const QueryParams& q) {
  return json::parse(group_groups_text(store, q)).as_object();
}

json::object group_validate(const QueryParams& q) {
  json::object out;
  out["ok"] = true;
  out["day"] = param_text(q, "day", Date::today().text());
  out["status"] = "ok";
  out["warnings"] = json::array();
  return out;
}

namespace {

// The day of the confirmation times: the first of day, date_from and today that reads as a
// date (a value that does not is passed over, as the report dates are).
Date confirmation_day(const QueryParams& q) {
  for (const char* name : {"day", "date_from"})
    if (auto d = parse_date(param_text(q, name))) return *d;
  return Date::today();
}

// The members of a group with their first and last event in the selection (on any day and in
// any group), found in one pass; by visitor id.
json::array member_rows(const Selection& sel, const GroupRecord& g) {
  std::vector<uint32_t> first(sel.person_count, kNoGroup), last(sel.person_count, kNoGroup);
  for (uint32_t p : g.members) first[p] = last[p] = kNoGroup - 1;  // wanted
  for (uint32_t i = 0; i < sel.rows.size(); ++i) {
    uint32_t p = sel.rows[i].person_no();
    if (first[p] == kNoGroup) continue;
    if (first[p] == kNoGroup - 1) first[p] = i;
    last[p] = i;
  }
  std::vector<uint32_t> order(g.members.begin(), g.members.end());
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return sel.rows[first[a]].person() < sel.rows[first[b]].person(); });
  json::array members;
  for (uint32_t p : order) {
    const DetectionRow& f = sel.rows[first[p]];
    json::object m;
    m["visitor_id"] = f.person();
    m["role_in_group"] = "участник";
    m["gender"] = gender_key_of(f.gender());
    m["age"] = int_or_null(f.age());
    m["first_seen_ms"] = row_datetime(f).epoch_ms();
    m["last_seen_ms"] = row_datetime(sel.rows[last[p]]).epoch_ms();
    members.emplace_back(std::move(m));
  }
  return members;
}

// One confirmation a zone of the route, eight minutes apart from noon of the day.
json::array confirmation_rows(const GroupRecord& g, const std::vector<std::string_view>& zones, int64_t points,
                              Date day) {
  json::array confirmations;
  const int64_t member_count = static_cast<int64_t>(g.members.size());
  for (size_t k = 0; k < static_cast<size_t>(points); ++k) {
    LocalDateTime at{day, 12, static_cast<int>(8 * k), 0, 0};
    json::object c;
    c["id"] = "c" + std::to_string(k + 1);
    c["confirmation_kind"] = "zone_presence";
    c["zone_title"] = zones[k];
    c["zone_role"] = "zone";
    c["confirmation_ms"] = at.epoch_ms();
    c["members_present_count"] = member_count;
    c["group_member_count"] = member_count;
    c["member_coverage"] = 1;
    confirmations.emplace_back(std::move(c));
  }
  return confirmations;
}

}  // namespace

json::object group_detail(const StoreView& store, const QueryParams& q) {
  std::string requested = param_text(q, "group_id", param_text(q, "id", "1"));
  const Date day = confirmation_day(q);
  Selection sel = store.select(q);
  GroupTable t = group_table(sel);
  const GroupRecord* g = t.find(requested);
  if (!g && !t.groups.empty()) g = &t.groups.front();

  json::array members, confirmations, visits;
  int64_t points = 0;
  std::string signature = "—";
  if (g) {
    std::vector<std::string_view> zones = zone_route(sel, *g, 5);
    signature = join(zones, kArrow);
    points = static_cast<int64_t>(std::min<size_t>(3, zones.size()));
    members = member_rows(sel, *g);
    confirmations = confirmation_rows(*g, zones, points, day);
    json::object visit;
    visit["route_signature"] = signature;
    visit["duration_sec"] = g->duration;
    visit["full_entry_exit"] = true;
    visit["route_anomaly"] = "нет";
    visit["independent_confirm_points"] = points;
    visits.emplace_back(std::move(visit));
  }

  json::object group;
  const std::string& shown = g ? g->key : requested;
  group["id"] = shown;
  group["group_id"] = shown;
  group["confidence"] = 0.86;
  group["independent_confirm_points"] = points;
  group["route_signature"] = signature;
  group["semantic_profile_json"] = "{}";

  json::object out;
  out["ok"] = true;
  out["group"] = std::move(group);
  out["members"] = std::move(members);
  out["confirmations"] = std::move(confirmations);
  out["visits"] = std::move(visits);
  out["pair_summaries"] = json::array();
  out["kinship"] = json::object{{"edges", json::array()}};
  out["debug_frames"] = json::array();
  return out;
}

// ---- Fixed answers ---------------------------------------------------------------------------

json::object group_debug_frames(const QueryParams&) {
  json::object o;
  o["ok"] = true;
  o["items"] = json::array();
  o["message"] = "Фото и реальные кадры не входят в демонстрационную сборку.";
  return o;
}

json::object group_export_debug_pack(const QueryParams&) {
  return fixed_answer(false, "debug_pack_disabled_in_demo", "Пакеты с кадрами не включены в демонстрационную сборку.");
}

json::object object_plan_active(const QueryParams&) {
  return fixed_answer(false, "no_active_plan", "В демонстрационной сборке объёмная схема объекта отключена.");
}

json::object visitor_routes_3d(const QueryParams&) {
  return fixed_answer(false, "disabled_in_demo", "Маршруты 2.5D/3D не включены в демонстрационный пакет.");
}

}  // namespace vantelor
