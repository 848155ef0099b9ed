// Notes on dates: what the user wrote about a day or a span of days ("Акция", "Праздник",
// "Закрыто"), kept in a database file of their own in the data directory. The event stores come
// and go (a scenario switch makes a new working copy, a clear or an import rewrites the active
// one); the notes live beside them and survive all of that.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vantelor {

// The kinds a note may be of, with the words the app shows for them.
struct NoteKind {
  std::string_view key, title;
};
inline constexpr NoteKind kNoteKinds[] = {
    {"promo", "Акция"}, {"holiday", "Праздник"}, {"closed", "Закрыто"}, {"other", "Другое"}};

inline constexpr size_t kNoteMaxChars = 500;      // code points of a note's text
inline constexpr size_t kNoteMaxSiteChars = 200;  // code points of a note's site

struct DateNote {
  int64_t id = 0;
  std::string date_from, date_to;  // "YYYY-MM-DD", date_from <= date_to
  std::string kind;                // a key of kNoteKinds
  std::string site;                // "" for every site
  std::string text;
  std::string created_at, updated_at;  // local "YYYY-MM-DD HH:MM:SS"
};

// What a request body says a note is, or, when it is no note, the reason in words for the user
// (error not empty). Body members: date_from (required), date_to (the same day when absent),
// kind, text, site ("" or "__all__" for every site); others are ignored.
struct NoteFields {
  DateNote note;
  std::string error;
};
NoteFields note_fields(const json::object& body);

// The id member of a body: a whole number above 0, else nothing.
std::optional<int64_t> note_id(const json::object& body);

// data/vantelor_notes.sqlite, apart from every event store.
std::filesystem::path notes_db_path();

// All notes by first day, then id.
std::vector<DateNote> list_notes();
// Stores a new note and gives it back with its id and times.
DateNote add_note(const DateNote& fields);
// Replaces the dates, kind, site and text of a note; nothing when there is no such note.
std::optional<DateNote> update_note(int64_t id, const DateNote& fields);
// True when the note was there.
bool delete_note(int64_t id);

json::object note_json(const DateNote& n);

}  // namespace vantelor
