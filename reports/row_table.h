// Detection rows held in columns: each distinct text of a column stored once and the rows holding
// small numbers for it; numbers and confidences likewise, with a null marker. What reports work out
// of a dt (its day text and its local time) is worked out once per distinct dt.
//
// One RowTable holds either a request's selection read from SQLite or the whole store held in
// memory; DetectionRow is the view of one of its rows that every report reads.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/local_time.h"
#include "reports/text_index.h"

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
  void shrink() {
    text_.shrink_to_fit();
    end_.shrink_to_fit();
  }

 private:
  std::string text_;
  std::vector<uint32_t> end_;  // where each text ends in text_
};

struct RowTable {
  static constexpr uint32_t kNull = UINT32_MAX;          // a null value of a column
  static constexpr int64_t kNoTime = INT64_MIN;          // a dt that does not parse as a local time

  // By row; rows in ascending dt, equal dt in ascending id. A column holds the number of the
  // row's value among the distinct values below.
  std::vector<int64_t> id;
  std::vector<uint32_t> dt, person, site, camera, zone, event_type, visitor, group, gender, age, duration,
      confidence;

  // By distinct dt, numbered in row order: its text, its day (first ten characters) among days,
  // and its local time in microseconds on a clock without zones (kNoTime when it does not parse).
  TextList dts;
  std::vector<uint32_t> dt_day;
  std::vector<int64_t> dt_time;
  TextList days;

  // The distinct values of the other columns. A null dt, gender or site reads as the empty text.
  TextIndex sites, cameras, zones, event_types, visitors, groups, genders;
  std::vector<uint8_t> visitor_is_key;  // by visitor: its trimmed text is not empty (the row's person key)
  TextIndex persons;                    // person keys: trimmed visitor id, or "event_" and the row id
  std::vector<int64_t> ages, durations;
  std::vector<double> confidences;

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
 public:
  explicit RowTableBuilder(size_t expected_rows = 0);
  // Adds the statement's current row.
  void add(sqlite3_stmt* st);
  // True while every text column held only text or null and dt and site were never null: the
  // values then group and order in memory exactly as SQLite groups and orders them.
  bool plain_types() const { return plain_types_; }
  size_t rows() const { return table_.size(); }
  // Rows whose dt is not in the stored form (is_plain_stored_time), in row order.
  const std::vector<uint32_t>& odd_rows() const { return odd_rows_; }
  RowTable finish();

 private:
  uint32_t text_value(TextIndex& values, sqlite3_stmt* st, int col, bool not_null);
  uint32_t dt_value(sqlite3_stmt* st);

  RowTable table_;
  bool plain_types_ = true;
  bool last_dt_plain_ = true;
  std::vector<uint32_t> odd_rows_;
  NumberIndex age_index_, duration_index_, confidence_index_;  // numbered like ages, durations, confidences
};
