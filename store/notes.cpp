// Notes on dates in their own SQLite file. Each operation opens its own connection, as the
// event store does; SQLite's locks order the writers.
#include "store/notes.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/local_time.h"
#include "common/text.h"
#include "common/timeutil.h"
#include "store/db.h"

namespace vantelor {

namespace {

// Turns request bodies into checked notes, stores them in SQLite and gives them back as rows or
// JSON. note_fields cleans and validates the user's fields; add_note and update_note bind what
// they are given without checking it again, so validation has to come first. Both then read the
// row back, so the caller sees what was stored. No state stays in memory between calls: the
// database file is all they share.
const char* const kNotesSchema = R"SQL(
CREATE TABLE IF NOT EXISTS date_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  date_from TEXT NOT NULL,
  date_to TEXT NOT NULL,
  kind TEXT NOT NULL,
  site TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_date_notes_from ON date_notes(date_from);
)SQL";

// Every call runs the whole setup, so the first one on an empty data directory works like any
// later one; IF NOT EXISTS leaves an existing table and its rows alone.
SQLite::Database open_notes() {
  const std::filesystem::path path = notes_db_path();
  // SQLite creates a missing file but not a missing directory.
  std::filesystem::create_directories(path.parent_path());
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // Set before the statements below, so that they too wait up to 5 seconds for another
  // connection's lock instead of failing at once.
  db.setBusyTimeout(5000);
  db.exec("PRAGMA journal_mode=DELETE");
  db.exec(kNotesSchema);
  return db;
}

// read_note takes these columns by position: a change in their order must be made there and in
// DateNote's member order too.
const char* const kNoteColumns =
    "SELECT id, date_from, date_to, kind, site, text, created_at, updated_at FROM date_notes";

DateNote read_note(SQLite::Statement& q) {
  return DateNote{q.getColumn(0).getInt64(),  q.getColumn(1).getString(), q.getColumn(2).getString(),
                  q.getColumn(3).getString(), q.getColumn(4).getString(), q.getColumn(5).getString(),
                  q.getColumn(6).getString(), q.getColumn(7).getString()};
}

std::optional<DateNote> find_note(SQLite::Database& db, int64_t id) {
  SQLite::Statement q(db, std::string(kNoteColumns) + " WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return read_note(q);
}

// A text member: absent or null gives "", anything but a string is an error.
bool text_member(const json::object& body, std::string_view key, std::string& out) {
  const json::value* v = body.if_contains(key);
  if (!v || v->is_null()) {
    out.clear();
    return true;
  }
  if (!v->is_string()) return false;
  // Trimmed here, so a text of blanks alone counts as empty in the checks of note_fields.
  out = trim(v->as_string());
  return true;
}

// The five fields a user writes, as the first five parameters of a statement.
void bind_fields(SQLite::Statement& st, const DateNote& f) {
  st.bind(1, f.date_from);
  st.bind(2, f.date_to);
  st.bind(3, f.kind);
  st.bind(4, f.site);
  st.bind(5, f.text);
}

}  // namespace

std::filesystem::path notes_db_path() { return data_dir() / "vantelor_notes.sqlite"; }

// Checks run in order and the first failure ends them; the note returned with an error may be
// partly filled and is not for storing.
NoteFields note_fields(const json::object& body) {
  NoteFields out;
  DateNote& n = out.note;
  auto fail = [&](std::string why) {
    out.error = std::move(why);
    return out;
  };
  std::string from, to;
  if (!text_member(body, "date_from", from) || !text_member(body, "date_to", to))
    return fail("Даты заметки пишутся текстом в виде ГГГГ-ММ-ДД");
  const std::optional<Date> d1 = Date::parse(from);
  // A successful parse is not enough: the trimmed text must also be exactly 10 bytes long.
  if (!d1 || from.size() != 10) return fail("Укажите первый день заметки в виде ГГГГ-ММ-ДД");
  // With only date_from "2024-05-01" given, both ends become that day.
  const std::optional<Date> d2 = to.empty() ? d1 : Date::parse(to);
  if (!d2 || (!to.empty() && to.size() != 10)) return fail("Укажите последний день заметки в виде ГГГГ-ММ-ДД");
  if (*d2 < *d1) return fail("Последний день заметки раньше первого");
  n.date_from = d1->text();
  n.date_to = d2->text();

  if (!text_member(body, "kind", n.kind)) return fail("Вид заметки пишется текстом");
  if (n.kind.empty()) n.kind = "other";
  bool known = false;
  for (const NoteKind& k : kNoteKinds) known |= k.key == n.kind;
  if (!known) return fail("Неизвестный вид заметки: допустимы «Акция», «Праздник», «Закрыто» и «Другое»");

  if (!text_member(body, "text", n.text)) return fail("Текст заметки пишется текстом");
  // Validity is tested before code points are counted. The limit is not in bytes: 500 Cyrillic
  // letters take 1000 bytes and still fit.
  if (!utf8_valid(n.text)) return fail("Текст заметки не в кодировке UTF-8");
  if (n.text.empty()) return fail("Напишите текст заметки");
  if (code_points(n.text) > kNoteMaxChars) return fail("Текст заметки длиннее 500 символов");

  if (!text_member(body, "site", n.site)) return fail("Объект заметки пишется текстом");
  if (!utf8_valid(n.site)) return fail("Объект заметки не в кодировке UTF-8");
  // Both spellings of "every site" are stored as the empty string.
  if (n.site == "__all__") n.site.clear();
  if (code_points(n.site) > kNoteMaxSiteChars) return fail("Название объекта заметки длиннее 200 символов");
  return out;
}

std::optional<int64_t> note_id(const json::object& body) {
  const json::value* v = body.if_contains("id");
  if (!v) return std::nullopt;
  if (v->is_int64() && v->as_int64() > 0) return v->as_int64();
  // A larger unsigned value would turn negative in the cast: 9223372036854775808 gives nothing.
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX) && v->as_uint64() > 0)
    return static_cast<int64_t>(v->as_uint64());
  return std::nullopt;
}

std::vector<DateNote> list_notes() {
  SQLite::Database db = open_notes();
  // Dates stored as YYYY-MM-DD sort as text in calendar order; id settles notes that start on the
  // same day.
  SQLite::Statement q(db, std::string(kNoteColumns) + " ORDER BY date_from, id");
  std::vector<DateNote> out;
  while (q.executeStep()) out.push_back(read_note(q));
  return out;
}

DateNote add_note(const DateNote& f) {
  SQLite::Database db = open_notes();
  // Read once, so a new note's two times are equal.
  const std::string now = now_local_text();
  SQLite::Statement ins(db,
                        "INSERT INTO date_notes(date_from, date_to, kind, site, text, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?)");
  bind_fields(ins, f);
  ins.bind(6, now);
  ins.bind(7, now);
  ins.exec();
  // The last row id belongs to the connection, so this must use the one that inserted. value()
  // throws if the row has vanished meanwhile.
  return find_note(db, db.getLastInsertRowid()).value();
}

std::optional<DateNote> update_note(int64_t id, const DateNote& f) {
  SQLite::Database db = open_notes();
  // created_at is left out, so it keeps the time of the insert.
  SQLite::Statement up(db,
                       "UPDATE date_notes SET date_from = ?, date_to = ?, kind = ?, site = ?, text = ?, updated_at = ? "
                       "WHERE id = ?");
  bind_fields(up, f);
  up.bind(6, now_local_text());
  up.bind(7, id);
  // SQLite counts matched rows even when the values stay the same, so 0 means that no note has
  // this id.
  if (up.exec() == 0) return std::nullopt;
  return find_note(db, id);
}

bool delete_note(int64_t id) {
  SQLite::Database db = open_notes();
  SQLite::Statement del(db, "DELETE FROM date_notes WHERE id = ?");
  del.bind(1, id);
  return del.exec() > 0;
}

json::object note_json(const DateNote& n) {
  // Stays in place for a stored kind that is not in kNoteKinds; the kind itself is still passed on
  // unchanged.
  std::string_view title = "Другое";
  for (const NoteKind& k : kNoteKinds)
    if (k.key == n.kind) title = k.title;
  json::object o;
  o["id"] = n.id;
  o["date_from"] = n.date_from;
  o["date_to"] = n.date_to;
  o["kind"] = n.kind;
  o["kind_title"] = title;
  o["site"] = n.site;
  o["text"] = n.text;
  o["created_at"] = n.created_at;
  o["updated_at"] = n.updated_at;
  return o;
}

}  // namespace vantelor
