// Visits through a zone: the chains of the selection that stay in the zone (or pass from it
// straight to the next one), a page of them with their stays.
#include "reports/zone_visits.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/text.h"
#include "reports/engine/snapshot.h"
#include "reports/zones.h"

namespace vantelor {

namespace {

// As a next zone it means that any onward zone will do; as a lookup result, that the title was not
// found. zone_visits must tell the two apart before it calls passes.
constexpr uint32_t kNoZone = UINT32_MAX;

// The zone numbers of a chain's stays: consecutive rows in one zone are one stay.
std::vector<uint32_t> stays_of(const Selection& sel, const RowZones& z, const VisitChains& v, const VisitChain& c) {
  std::vector<uint32_t> stays;
  for (const DetectionRow* r : v.rows(c)) {
    // The pointer's distance from the first row is the row's index in z.zone, so the chains and
    // zones must come from this same selection.
    const uint32_t zone = z.zone[static_cast<size_t>(r - sel.rows.data())];
    // Zones 3, 3, 5, 3 give stays 3, 5, 3: coming back to a zone opens a new stay.
    if (stays.empty() || stays.back() != zone) stays.push_back(zone);
  }
  return stays;
}

bool passes(const std::vector<uint32_t>& stays, uint32_t zone, uint32_t next) {
  for (size_t i = 0; i < stays.size(); ++i) {
    // Each stay in the zone is tried, as an earlier one may lead elsewhere: in stays 1, 2, 1, 3,
    // the move from 1 to 3 is found at i = 2.
    if (stays[i] != zone) continue;
    if (next == kNoZone) return true;
    if (i + 1 < stays.size() && stays[i + 1] == next) return true;
  }
  return false;
}

// The time of day of a stored dt ("YYYY-MM-DD HH:MM:SS" gives "HH:MM:SS"), as stored.
std::string_view clock_text(std::string_view dt) { return dt.size() >= 19 ? dt.substr(11, 8) : std::string_view{}; }

json::object visit_json(const RowZones& z, const VisitChains& v, const VisitChain& c,
                        const std::vector<uint32_t>& stays) {
  const auto rows = v.rows(c);
  // A chain is opened by a row and counts it at once, so front and back exist.
  const DetectionRow& first = *rows.front();
  const DetectionRow& last = *rows.back();
  json::object o;
  o["day"] = first.day();
  o["person"] = first.person();
  o["site"] = first.site();
  o["start"] = clock_text(first.dt());
  o["end"] = clock_text(last.dt());
  const int64_t a = first.time_us(), b = last.time_us();
  // kNoTime is a marker, not a time, so it must not enter the subtraction; otherwise microseconds
  // are cut to whole seconds.
  o["span_sec"] =
      a == RowTable::kNoTime || b == RowTable::kNoTime ? json::value(nullptr) : json::value((b - a) / 1000000);
  o["events"] = static_cast<int64_t>(rows.size());
  json::array route;
  for (uint32_t s : stays) route.emplace_back(z.titles.text(s));
  o["route"] = std::move(route);
  o["has_entry"] = c.has_entry;
  o["has_exit"] = c.has_exit;
  return o;
}

int64_t count_param(const QueryParams& q, const std::string& key, int64_t def, int64_t most) {
  const std::optional<uint64_t> n = param_count(q, key);
  if (!n) return def;
  // The minimum is taken unsigned, before the cast, so a huge count cannot turn negative.
  return static_cast<int64_t>(std::min<uint64_t>(*n, static_cast<uint64_t>(most)));
}

}  // namespace

std::string zone_visits_request_error(const QueryParams& q) {
  if (trim(param_text(q, "zone")).empty()) return "Не указана зона (zone)";
  return "";
}

json::object zone_visits(const StoreView& store, const QueryParams& q) {
  const std::string zone_title = param_text(q, "zone");
  const std::string next_title = param_text(q, "next");
  const int64_t limit = count_param(q, "limit", kZoneVisitsPage, kZoneVisitsMaxPage);
  const int64_t offset = count_param(q, "offset", 0, INT64_MAX);

  // Must outlive zc, whose chains point into its rows.
  const Selection sel = store.select(q);
  const ZonedChains zc = zoned_chains(sel);
  const RowZones& z = zc.zones;
  const VisitChains& v = zc.chains;
  const uint32_t zone = z.titles.find(zone_title).value_or(kNoZone);
  const uint32_t next = next_title.empty() ? kNoZone : z.titles.find(next_title).value_or(kNoZone);
  // Without this check a next title that was not found would reach passes as kNoZone and match
  // every visit through the zone.
  const bool known = zone != kNoZone && (next_title.empty() || next != kNoZone);

  int64_t total = 0;
  json::array items;
  if (known) {
    for (const VisitChain& c : v.chains) {
      const std::vector<uint32_t> stays = stays_of(sel, z, v, c);
      if (!passes(stays, zone, next)) continue;
      // Here total is the match's zero-based position: offset 20 and limit 20 take positions 20 to
      // 39. Subtracting avoids the overflow that offset + limit could cause.
      if (total >= offset && total - offset < limit) items.emplace_back(visit_json(z, v, c, stays));
      // Counting goes on past a full page, so total covers all matches.
      ++total;
    }
  }
  json::object out;
  out["ok"] = true;
  out["zone"] = zone_title;
  out["next"] = next_title.empty() ? json::value(nullptr) : json::value(next_title);
  out["zone_known"] = known;
  out["visits_total"] = static_cast<int64_t>(v.chains.size());
  out["total"] = total;
  out["offset"] = offset;
  out["items"] = std::move(items);
  return out;
}

}  // namespace vantelor
