// Detection rows held in columns: each distinct text of a column stored once and the rows holding
// small numbers for it; numbers and confidences likewise, with a null marker. What reports work out
// of a dt (its day text and its local time) is worked out once per distinct dt.
//
// One RowTable holds either a request's selection read from SQLite or the whole store held in
// memory; DetectionRow is the view of one of its rows that every report reads.
#pragma once
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_time.h"
#include "reports/engine/huge_pages.h"
#include "reports/engine/packed_column.h"
#include "reports/engine/text_index.h"

namespace vantelor {

// No zone, step, site or slot: the empty value of a number that indexes one.
inline constexpr uint32_t kNone = UINT32_MAX;

// Texts numbered in the order they are appended; the caller keeps them distinct.
class TextList {
 public:
  uint32_t add(std::string_view s);
  std::string_view text(uint32_t no) const {
    const uint32_t b = no ? end_[no - 1] : 0;
    return std::string_view(text_.data() + b, end_[no] - b);
  }
  size_t size() const { return end_.size(); }
  size_t bytes() const { return text_.capacity() + end_.capacity() * sizeof(uint32_t); }
  void reserve(size_t texts, size_t bytes) {
    end_.reserve(texts);
    text_.reserve(bytes);
  }
  void shrink() {
    text_.shrink_to_fit();
    end_.shrink_to_fit();
  }

 private:
  Column<char> text_;
  Column<uint32_t> end_;  // where each text ends in text_
};

// The role of an event in the zone reports: camera_role of its zone title and its event type.
enum class Role : uint8_t { entry, exit, zone };

struct RowTable {
  static constexpr uint32_t kNull = UINT32_MAX;  // a null value of a column
  static constexpr int64_t kNoTime = INT64_MIN;  // a dt that does not parse as a local time
  static constexpr int32_t kNoDate = INT32_MIN;  // a day text that is not a date
  static constexpr uint8_t kNoAgeBin = 8;        // an age that no bin of kAgeBins holds, or none

  // By row; rows in ascending dt, equal dt in ascending id. A column holds the number of the
  // row's value among the distinct values below (kNull for a null), in as few bytes as the
  // column's largest number needs.
  IdColumn id;
  NumberColumn dt, person, site, camera, zone, event_type, visitor, group, gender, age, duration, confidence;

  // By distinct dt, numbered in row order: its text, its day (first ten characters) among days,
  // and its local time in microseconds on a clock without zones (kNoTime when it does not parse).
  TextList dts;
  Column<uint32_t> dt_day;
  Column<int64_t> dt_time;
  TextList days;

  // The distinct values of the other columns. A null dt, gender or site reads as the empty text.
  TextIndex sites, cameras, zones, event_types, visitors, groups, genders;
  std::vector<uint8_t> visitor_is_key;  // by visitor: its trimmed text is not empty (the row's person key)
  TextIndex persons;                    // person keys: trimmed visitor id, or "event_" and the row id
  std::vector<int64_t> ages, durations;
  std::vector<double> confidences;

  // What the report helpers make of each distinct value, worked out once (labels.h):
  std::vector<int32_t> day_date;     // by day: its Date::n, or kNoDate
  std::vector<uint8_t> gender_key;   // by gender: 0 for "m", 1 for "f", 2 for "u" (gender_key_of)
  std::vector<uint8_t> age_bin;      // by age: its slot in kAgeBins, or kNoAgeBin (age_bin_of)
  std::vector<uint8_t> quality_bin;  // by confidence: its slot in kQualityBins (quality_bucket)
  TextIndex zone_titles;             // the texts zone_title_of gives
  std::vector<uint32_t> zone_title_of_zone, zone_title_of_camera;  // kNull when the text trims to nothing
  uint32_t untitled_zone = 0;                                      // "Зона без названия"
  Column<Role> role;  // by row: camera_role of its zone title and event type

  size_t size() const { return id.size(); }
  // Memory held: the rows' columns alone, and everything.
  size_t row_bytes() const;
  size_t bytes() const;
};

// One row of a RowTable as reports read it, with its person's number within the selection that
// holds it. Valid while its table lives (a Selection keeps it).
//
// Stored values are read as they are, with these readings of values of an unexpected type (only
// databases made by other programs hold them): an age stored as a real is truncated toward zero,
// as text holding an integer numeral it is that number, any other text is null; duration_sec
// likewise; a confidence stored as text that is not a number is null.
class DetectionRow {
 public:
  DetectionRow() = default;
  DetectionRow(const RowTable& table, uint32_t row, uint32_t person_no)
      : t_(&table), row_(row), person_no_(person_no) {}

  int64_t id() const { return t_->id[row_]; }
  std::string_view dt() const { return t_->dts.text(t_->dt[row_]); }
  std::string_view gender() const { return t_->genders.text(t_->gender[row_]); }
  std::optional<int64_t> age() const { return number(t_->ages, t_->age[row_]); }
  std::string_view site() const { return t_->sites.text(t_->site[row_]); }
  std::optional<std::string_view> camera_id() const { return text(t_->cameras, t_->camera[row_]); }
  std::optional<std::string_view> zone() const { return text(t_->zones, t_->zone[row_]); }
  std::optional<std::string_view> event_type() const { return text(t_->event_types, t_->event_type[row_]); }
  std::optional<std::string_view> visitor_id() const { return text(t_->visitors, t_->visitor[row_]); }
  std::optional<std::string_view> group_id() const { return text(t_->groups, t_->group[row_]); }
  std::optional<int64_t> duration_sec() const { return number(t_->durations, t_->duration[row_]); }
  std::optional<double> confidence() const { return number(t_->confidences, t_->confidence[row_]); }

  // The first ten characters of dt: the day text that reports group by.
  std::string_view day() const { return t_->days.text(t_->dt_day[t_->dt[row_]]); }
  // The person key, and whether it is a visitor id (else "event_" and the row id).
  std::string_view person() const { return t_->persons.text(t_->person[row_]); }
  bool has_visitor() const {
    const uint32_t v = t_->visitor[row_];
    return v != RowTable::kNull && t_->visitor_is_key[v] != 0;
  }
  // Dense number of the person key within the selection (0, 1, ... in order of first row).
  uint32_t person_no() const { return person_no_; }
  // The local date-time of dt (every "T" read as a blank); nothing when dt does not parse.
  std::optional<LocalDateTime> time() const;

  // Numbers that stand for texts, for reports that count by them (see RowTable).
  uint32_t dt_no() const { return t_->dt[row_]; }
  uint32_t day_no() const { return t_->dt_day[t_->dt[row_]]; }
  int64_t time_us() const { return t_->dt_time[t_->dt[row_]]; }  // RowTable::kNoTime when dt does not parse
  uint32_t site_no() const { return t_->site[row_]; }
  uint32_t camera_no() const { return t_->camera[row_]; }
  uint32_t group_no() const { return t_->group[row_]; }
  uint32_t confidence_no() const { return t_->confidence[row_]; }
  uint32_t store_person() const { return t_->person[row_]; }  // the person's number in the table
  uint8_t gender_no() const { return t_->gender_key[t_->gender[row_]]; }
  uint8_t age_bin_no() const {
    const uint32_t a = t_->age[row_];
    return a == RowTable::kNull ? RowTable::kNoAgeBin : t_->age_bin[a];
  }
  uint32_t zone_title_no() const {
    const uint32_t z = t_->zone[row_];
    if (z != RowTable::kNull && t_->zone_title_of_zone[z] != RowTable::kNull) return t_->zone_title_of_zone[z];
    const uint32_t c = t_->camera[row_];
    if (c != RowTable::kNull && t_->zone_title_of_camera[c] != RowTable::kNull) return t_->zone_title_of_camera[c];
    return t_->untitled_zone;
  }
  std::string_view zone_title() const { return t_->zone_titles.text(zone_title_no()); }
  Role role() const { return t_->role[row_]; }

  const RowTable& table() const { return *t_; }
  uint32_t index() const { return row_; }  // its row in the table

 private:
  template <class T>
  static std::optional<T> number(const std::vector<T>& values, uint32_t no) {
    if (no == RowTable::kNull) return std::nullopt;
    return values[no];
  }
  static std::optional<std::string_view> text(const TextIndex& values, uint32_t no) {
    if (no == RowTable::kNull) return std::nullopt;
    return values.text(no);
  }

  const RowTable* t_ = nullptr;
  uint32_t row_ = 0;
  uint32_t person_no_ = 0;
};

// The local date-time of naive microseconds (as RowTable::dt_time holds them).
LocalDateTime local_time_of(int64_t naive_us);

// Reads detection rows, in dt, id order, from statements whose first thirteen columns are id,
// source_batch_id, dt, gender, age, site, camera_id, zone, event_type, visitor_id, group_id,
// duration_sec and confidence (source_batch_id is read by no report and not kept).
class RowTableBuilder {
  static constexpr std::array<uint32_t, 13> filled(uint32_t v) {
    std::array<uint32_t, 13> a{};
    a.fill(v);
    return a;
  }

 public:
  explicit RowTableBuilder(size_t expected_rows = 0);
  // Goes on from a finished table: rows added then must all follow its rows in dt, id order,
  // and the table finish() gives is the one a build of all the rows at once would give.
  // expected_rows: how many it will then hold.
  static RowTableBuilder resume(const RowTable& held, size_t expected_rows);
  // Adds the statement's current row.
  void add(sqlite3_stmt* st);
  // Adds every row that step() yields (it returns false at the end and throws on errors):
  // another thread steps the statement and copies the rows while this one adds them, so the
  // columns are built in the time SQLite takes to read them.
  void add_all(sqlite3_stmt* st, const std::function<bool()>& step);
  // True while every text column held only text or null and dt and site were never null: the
  // values then group and order in memory exactly as SQLite groups and orders them.
  bool plain_types() const { return plain_types_; }
  size_t rows() const { return table_.size(); }
  // Rows whose dt is not in the stored form (is_plain_stored_time), in row order (of a resumed
  // build, those added since).
  const std::vector<uint32_t>& odd_rows() const { return odd_rows_; }
  RowTable finish();

 private:
  template <class Row>
  void add_row(const Row& r);
  template <class Row>
  uint32_t text_value(TextIndex& values, const Row& r, int col, bool not_null);
  template <class Row>
  uint32_t dt_value(const Row& r);

  RowTable table_;
  uint32_t held_rows_ = 0;  // rows of a resumed table whose role is known
  bool plain_types_ = true;
  bool last_dt_plain_ = true;
  std::vector<uint32_t> odd_rows_;
  std::array<uint32_t, 13> last_text_ = filled(RowTable::kNull);  // by column: the value of the row before
  std::vector<uint32_t> visitor_person_;                          // by visitor: its person, once the visitor is a key
  NumberIndex age_index_, duration_index_, confidence_index_;     // numbered like ages, durations, confidences
};

}  // namespace vantelor
