// Report metadata, the main payload, analytics and anomalies.
#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/query.h"
#include "reports/engine/row_selection.h"
#include "reports/engine/snapshot.h"
#include "store/summary.h"

namespace vantelor {

// The base visitor categories that the metadata and the main payload carry.
extern const json::array kBaseItems;

json::object reports_meta(const StoreView& store, const QueryParams& q);
json::object reports_data(const StoreView& store, const QueryParams& q);
json::object reports_analytics(const StoreView& store, const QueryParams& q);
json::object anomalies(const StoreView& store, const QueryParams& q);

// Pieces of reports_data. The empty answer, for date texts (today when one does not parse),
// the site as read and the site list (none: an empty list).
json::object empty_reports_payload(std::string_view date_from, std::string_view date_to, std::string_view site,
                                   const SiteItems* items);
// The full answer for a non-empty selection, before the mode cuts it.
json::object reports_payload_from_rows(const FirstDays& first_days, const Selection& sel, std::string_view site,
                                       const SiteItems& items, std::string_view mode);

}  // namespace vantelor
