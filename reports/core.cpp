// What the store holds: report metadata. The demo state lives in store/summary.cpp; the main
// payload, the analytics summary and the anomalies in core_data.cpp, core_analytics.cpp and
// core_anomalies.cpp.
#include "reports/core.h"

#include "reports/answer_json.h"
#include "reports/engine/row_selection.h"
#include "reports/engine/snapshot.h"
#include "reports/labels.h"
#include "store/db.h"

namespace vantelor {

// Ids and colours recur in the bestdb_bar series of core_data.cpp, so change both together. The
// array is built during static initialization, so no initializer in another source file may read
// it. Its external linkage comes from the extern declaration in core.h.
const json::array kBaseItems = {
    json::object{{"id", "1000"},
                 {"name", "посетитель"},
                 {"color", "#3B82F6"},
                 {"base_id", "1000"},
                 {"sort_order", 10},
                 {"include_in_reports", 1}},
    json::object{{"id", "1001"},
                 {"name", "вернувшийся посетитель"},
                 {"color", "#10B981"},
                 {"base_id", "1001"},
                 {"sort_order", 20},
                 {"include_in_reports", 1}},
};

// The request's dates are not read here: bounds, sites and camera counts do not follow the chosen
// period.
json::object reports_meta(const StoreView& store, const QueryParams& q) {
  auto site_param = q.find("site");
  std::string site = param_text(q, "site");
  DateBounds bounds = store.date_bounds();
  const SiteItems& items = store.site_items();
  std::optional<std::string> title = normalize_site(site, items);

  json::array cameras;
  // Without a title (the request covers all sites) the camera list stays empty and cameras_count
  // is 0.
  if (title) {
    for (const auto& [id, count] : store.cameras(*title)) {
      json::object cam;
      cam["dc_id"] = id;
      cam["caption"] = id;
      cam["label"] = id;
      cam["events_count"] = count;
      // The role comes from the id alone, while the main payload also passes the event type of the
      // camera's first row.
      cam["camera_role"] = camera_role(id);
      cameras.emplace_back(std::move(cam));
    }
  }

  json::array sites;
  for (const auto& item : items) sites.emplace_back(item.site_title);
  json::object date_bounds;
  json::object full_bounds = date_bounds_json(bounds);
  for (const char* key : {"min_ts", "max_ts", "date_from", "date_to"}) date_bounds[key] = full_bounds[key];

  json::object perf;
  perf["total_ms"] = kFixedTotalMs;
  perf["sites_only"] = param_text(q, "sites_only") == "1" ? 1 : 0;
  perf["site_items_count"] = static_cast<int64_t>(items.size());
  // Must be read before cameras is moved into the answer below.
  perf["cameras_count"] = static_cast<int64_t>(cameras.size());

  json::object out;
  out["ok"] = true;
  out["mode"] = "локальная демонстрация";
  out["root"] = "Vantelor Demo";
  out["db_path"] = "локальная база данных";
  // An absent or empty parameter gives null. A request for all sites that names them explicitly
  // keeps its text here, while site_title is null.
  out["site"] = site_param != q.end() && !site_param->second.empty() ? json::value(site) : json::value(nullptr);
  out["site_title"] = title ? json::value(*title) : json::value(nullptr);
  out["site_items"] = site_items_json(items);
  out["sites"] = std::move(sites);
  out["cameras"] = std::move(cameras);
  out["base_items"] = kBaseItems;
  out["date_bounds"] = std::move(date_bounds);
  out["default_tz_add"] = 3;
  out["perf"] = std::move(perf);
  return out;
}

}  // namespace vantelor
