// The routes of the analyst's tools: notes on dates, the comparison with a base period, the
// visits behind a zone, data health and the section workbook. Every write is a POST behind the
// same checks as the others (Host, Origin, session, Content-Type: application/json).
#include <string>
#include <vector>

#include "common/machine_clock.h"
#include "common/timeutil.h"
#include "reports/compare.h"
#include "reports/data_health.h"
#include "reports/engine/snapshot.h"
#include "reports/zone_visits.h"
#include "server/handler.h"
#include "server/section_workbook.h"
#include "server/work_slots.h"
#include "store/notes.h"

namespace vantelor {

namespace {

constexpr size_t kNoteBody = size_t{4} * 1024;

json::object notes_answer() {
  json::array items;
  for (const DateNote& n : list_notes()) items.emplace_back(note_json(n));
  json::object out;
  out["ok"] = true;
  out["kinds"] = [] {
    json::array kinds;
    for (const NoteKind& k : kNoteKinds) kinds.emplace_back(json::object{{"key", k.key}, {"title", k.title}});
    return kinds;
  }();
  out["items"] = std::move(items);
  return out;
}

json::object note_answer(const DateNote& n) {
  json::object out;
  out["ok"] = true;
  out["note"] = note_json(n);
  return out;
}

DateNote checked_note(const json::object& body) {
  NoteFields f = note_fields(body);
  if (!f.error.empty()) throw ClientError(Fault::bad_input, f.error);
  return f.note;
}

int64_t checked_id(const json::object& body) {
  const std::optional<int64_t> id = note_id(body);
  if (!id) throw ClientError(Fault::bad_input, "Не указан номер заметки (id)");
  return *id;
}

// The machine's wall clock for the browser: today, now and the zone's offsets, so that a time
// in milliseconds reads as the stored text whatever the browser's own zone.
json::object clock_answer() {
  const MachineZone& zone = machine_zone();
  json::array changes;
  for (const ZoneChange& c : zone.changes)
    changes.emplace_back(json::object{{"from_ms", c.from_ms}, {"offset_minutes", c.offset_minutes}});
  const std::string now = now_local_text();
  json::object out;
  out["ok"] = true;
  out["today"] = now.substr(0, 10);
  out["now"] = now;
  out["offset_minutes"] = zone.first_offset_minutes;
  out["changes"] = std::move(changes);
  return out;
}

}  // namespace

std::vector<Route> DemoHandler::analyst_get_routes() {
  // A report whose request is checked before it runs: a wrong parameter is the client's (400).
  const auto checked = [](std::string_view path, std::string (*error)(const QueryParams&), ReportFn fn) {
    return Route{"GET", path, Guard::api, [error, fn = std::move(fn)](DemoHandler& h) {
                   if (std::string why = error(h.query_); !why.empty()) throw ClientError(Fault::bad_input, why);
                   json::object answer;
                   in_slot([&] { answer = fn(StoreView::open(), h.query_); });
                   h.send_json(answer);
                 }};
  };
  return {
      {"GET", "/api/notes", Guard::api, [](DemoHandler& h) { h.send_json(notes_answer()); }},
      {"GET", "/api/clock", Guard::api, [](DemoHandler& h) { h.send_json(clock_answer()); }},
      checked("/api/reports/compare", compare_request_error, compare_periods),
      checked("/api/reports/zone_analytics/zone_visits", zone_visits_request_error, zone_visits),
      report_route("/api/reports/data_health", data_health),
  };
}

std::vector<Route> DemoHandler::analyst_post_routes() {
  return {
      {"POST", "/api/notes/add", Guard::api_json,
       [](DemoHandler& h) {
         h.send_json(note_answer(add_note(checked_note(h.read_json_body(kNoteBody, Fault::bad_input)))));
       }},
      {"POST", "/api/notes/update", Guard::api_json,
       [](DemoHandler& h) {
         json::object body = h.read_json_body(kNoteBody, Fault::bad_input);
         const int64_t id = checked_id(body);
         std::optional<DateNote> note = update_note(id, checked_note(body));
         if (!note) throw ClientError(Fault::not_found, "Заметка не найдена");
         h.send_json(note_answer(*note));
       }},
      {"POST", "/api/notes/delete", Guard::api_json,
       [](DemoHandler& h) {
         const int64_t id = checked_id(h.read_json_body(kNoteBody, Fault::bad_input));
         if (!delete_note(id)) throw ClientError(Fault::not_found, "Заметка не найдена");
         h.send_json(json::object{{"ok", true}, {"id", id}});
       }},
      {"POST", "/api/export/section.xlsx", Guard::api_json,
       [](DemoHandler& h) {
         json::object body = h.read_json_body(kWorkbookMaxBody, Fault::bad_input);
         SectionWorkbook book;
         in_slot([&] { book = section_workbook(body); });
         if (!book.error.empty()) throw ClientError(Fault::bad_input, book.error);
         h.send_answer(book.bytes, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                       http::status::ok, {{"Content-Disposition", "attachment; filename=vantelor_section.xlsx"}});
       }},
  };
}

}  // namespace vantelor
