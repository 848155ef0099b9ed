// The main reports payload: one pass over the selected rows, in time order, fills every counter
// of the traffic chart, audience segments, demographics, camera and site tables and quality
// views; the answer is then built from the counters alone.
#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_set>

#include "common/text.h"
#include "reports/answer_json.h"
#include "reports/core.h"
#include "reports/engine/snapshot.h"
#include "reports/labels.h"
#include "reports/persons.h"
#include "reports/statistics.h"

namespace vantelor {

namespace {

constexpr std::string_view kModeTitle = "локальная демонстрация";
constexpr std::string_view kUniqueNote = "обезличенный код посетителя или событие";
constexpr std::string_view kDemoNote = "демонстрационные данные";
constexpr size_t kNoBin = kAgeBins.size();  // the slot of rows without an age bin
constexpr size_t kTopRows = 12;

// The kinds of a person-day; "visitors_only" is never given.
enum Kind { kMain, kNew, kReturned, kOther, kKinds };

template <class C>
json::array ints(const C& values) {
  json::array a;
  a.reserve(values.size());
  for (auto v : values) a.emplace_back(static_cast<int64_t>(v));
  return a;
}

template <class C>
json::array texts(const C& values) {
  json::array a;
  a.reserve(values.size());
  for (const auto& v : values) a.emplace_back(std::string_view(v));
  return a;
}

// What the pass keeps of each person, by person number: 40 bytes in one place, so that a row
// touches one cache line of it and the whole table stays small.
struct PersonState {
  int32_t last_day = INT32_MIN;           // rows come in day order: a new day is a new person-day
  int32_t first_n = 0;                    // the store-wide first day as a day number, when first_parsed
  uint32_t first_no = kNone;              // the person's entry in the store-wide first days, if any
  uint32_t hours = 0;                     // hour buckets that hold the person
  uint32_t cameras = 0, sites = 0;        // the first 32 cameras and sites that saw the person
  uint32_t last_site = kNone;             // the site group of the person's last row: most rows repeat it
  uint32_t visitor_day = 0;               // the day number of the person's first visitor row, once seen
  std::array<uint16_t, 3> later_sites{};  // site groups past the 32nd as their number less 31 (0: free)
  bool looked_up : 1 = false;             // first_no has been looked up
  bool first_parsed : 1 = false;
  bool synthetic : 1 = false;     // a key made of the event id ("event_…")
  bool visitor_seen : 1 = false;  // a row of the person with a visitor id has been met
  bool returned : 1 = false;      // ... and one of another day after it
};

// Marks the person in a group (bits of its state for the first 32 groups, a set of pairs
// beyond); true when the person is new to the group.
bool mark_group(uint32_t& bits, std::unordered_set<uint64_t>& more, uint32_t group, uint32_t person) {
  if (group < 32) {
    const uint32_t bit = uint32_t{1} << group;
    if (bits & bit) return false;
    bits |= bit;
    return true;
  }
  return more.insert((uint64_t{group} << 32) | person).second;
}

// As mark_group, with a few slots of the person's own before the set: a chain of hundreds of
// sites would otherwise put most of its persons in the set.
bool mark_site(PersonState& person, std::unordered_set<uint64_t>& more, uint32_t group, uint32_t person_no) {
  if (group >= 32 && group - 31 <= UINT16_MAX) {
    const auto slot = static_cast<uint16_t>(group - 31);
    for (uint16_t& s : person.later_sites) {
      if (s == slot) return false;
      if (s == 0) {
        s = slot;
        return true;
      }
    }
  }
  return mark_group(person.sites, more, group, person_no);
}

// A camera or a site of the answer.
struct Group {
  std::string_view label;
  std::string_view role;  // cameras only: from the group's first row
  int64_t rows = 0;
  int64_t unique = 0;
  double confidence_sum = 0, quality_sum = 0;  // summed in row order, as average sums
  int64_t confidence_count = 0;

  std::optional<double> avg_score() const {
    if (confidence_count == 0) return std::nullopt;
    return confidence_sum / static_cast<double>(confidence_count);
  }
  std::optional<double> avg_quality() const {
    if (confidence_count == 0) return std::nullopt;
    return quality_sum / static_cast<double>(confidence_count);
  }
  void add_confidence(double c) {
    confidence_sum += c;
    quality_sum += quality_pct(c);
    ++confidence_count;
  }
};

// The number of the group of label, created on its first row.
uint32_t group_of(TextIndex& index, std::vector<Group>& groups, std::string_view label, bool* created) {
  uint32_t no = index.add(label, created);
  if (*created) {
    groups.emplace_back();
    groups.back().label = label;
  }
  return no;
}

// Group numbers sorted by distinct persons, then rows, both descending; ties keep creation order.
std::vector<size_t> ranked(const std::vector<Group>& groups) {
  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (groups[a].unique != groups[b].unique) return groups[a].unique > groups[b].unique;
    return groups[a].rows > groups[b].rows;
  });
  return order;
}

json::object top_list(const std::vector<Group>& groups, const std::vector<size_t>& order) {
  json::array labels, unique, detections;
  for (size_t k = 0; k < order.size() && k < kTopRows; ++k) {
    const Group& g = groups[order[k]];
    labels.emplace_back(g.label);
    unique.emplace_back(g.unique);
    detections.emplace_back(g.rows);
  }
  json::object o;
  o["labels"] = std::move(labels);
  o["unique"] = std::move(unique);
  o["detections"] = std::move(detections);
  o["unique_note"] = kDemoNote;
  return o;
}

// The buckets of an answer. A range longer than kMaxBucketDays (an absurd request such as
// 0001-01-01..9999-12-31) is bucketed over the kMaxBucketDays days from its first day with
// rows, so that the data stay on the chart; every other range keeps the plan of d1 and d2.
struct Buckets {
  BucketPlan plan;
  Date first;  // the day of the first day bucket
  bool hourly = false;
};

Buckets buckets_for(const Selection& sel) {
  Buckets b;
  b.first = sel.d1;
  if ((sel.d2 - sel.d1) + 1 > kMaxBucketDays && !sel.rows.empty())
    b.first = std::clamp(row_datetime(sel.rows.front()).date, sel.d1, sel.d2 - (kMaxBucketDays - 1));
  b.plan = b.first == sel.d1 ? bucket_plan(sel.d1, sel.d2) : bucket_plan(b.first, b.first + (kMaxBucketDays - 1));
  b.hourly = b.plan.kind == "hour";
  return b;
}

json::object series_lists(const std::vector<std::string>& labels) {
  json::object o;
  o["labels"] = texts(labels);
  return o;
}

// ---- The pass ----------------------------------------------------------------------------------

// The keys of one hour's profile, in order of first occurrence, with their row counts.
struct HourProfile {
  std::array<int64_t, 3> gender{};
  std::array<int64_t, kAgeBins.size() + 1> age{};
  std::vector<uint8_t> gender_order, age_order;
};

// Rows with a confidence: sums and counts, and per confidence number of the table (whose
// quality percents sum in row order, as average sums, and whose median comes from the counts)
// the rows and the first and last row that hold it.
struct Confidences {
  explicit Confidences(size_t n) : rows(n, 0), first(n), last(n) {}
  double confidence_sum = 0, quality_sum = 0;
  int64_t count = 0;
  std::vector<int64_t> rows;
  std::vector<uint32_t> first, last;
  std::array<int64_t, kQualityBins.size()> hist{};
};

// The label of a row's site: a group of the answer.
std::string_view site_label(const DetectionRow& r) {
  std::string_view label = trim_view(r.site());
  return label.empty() ? "Демо объект" : label;
}

// Every counter of the answer, filled by passes over the rows in time order: one for what
// counts rows, one for what follows persons. They share nothing, so a large selection has them
// on both cores at once.
class PayloadPass {
 public:
  PayloadPass(const FirstDays& first_days, const Selection& sel)
      : buckets(buckets_for(sel)),
        bucket_rows(buckets.plan.labels.size()),
        bucket_unique(buckets.plan.labels.size()),
        confidences(sel.table->confidences.size()),
        people(sel.person_count),
        sel_(sel),
        table_(*sel.table),
        first_days_(first_days),
        camera_group_(sel.table->cameras.size() + 1, kNone),
        site_group_(sel.table->sites.size(), kNone),
        camera_key_(sel.table->cameras.size() + 1, kNone),
        site_key_(sel.table->sites.size(), kNone) {
    for (auto& v : bucket_kind) v.assign(buckets.plan.labels.size(), 0);
  }

  void run() {
    auto rows = [this] {
      for (size_t idx = 0; idx < sel_.rows.size(); ++idx) add_row(sel_.rows[idx], idx);
    };
    auto persons = [this] {
      for (const DetectionRow& r : sel_.rows) add_person(r);
    };
    run_beside(sel_.rows.size() >= kParallelRows, rows, persons);
    set_unique(cameras, camera_group_, camera_unique_);
    set_unique(sites, site_group_, site_unique_);
  }

  const Buckets buckets;
  std::vector<int64_t> bucket_rows, bucket_unique;
  std::array<std::vector<int64_t>, kKinds> bucket_kind;
  std::array<int64_t, 3> by_gender{};
  std::array<int64_t, kAgeBins.size()> by_age{};
  std::array<std::array<int64_t, kAgeBins.size()>, 3> by_gender_age{};
  std::array<std::array<std::array<int64_t, 24>, kAgeBins.size()>, 3> by_gender_age_hour{};
  std::array<std::array<int64_t, 24>, 7> by_weekday_hour{};
  std::array<HourProfile, 24> profiles;
  Confidences confidences;
  std::vector<Group> cameras, sites;
  std::vector<PersonState> people;           // by person number
  std::vector<std::string_view> first_seen;  // store-wide first days, by PersonState::first_no
  int64_t returning = 0;                     // persons whose visitor rows span more than one day

 private:
  // Persons of a camera or site label: the pass over persons numbers the labels itself, in its
  // own order, and the groups take the counts when both passes are done.
  struct Labels {
    TextIndex index{16};
    std::vector<uint32_t> slot;         // by label: a camera or site number of the table that has it
    std::vector<int64_t> unique;        // by label
    std::unordered_set<uint64_t> more;  // pairs of labels past the 32nd
  };

  void add_row(const DetectionRow& r, size_t idx);
  void count_demographics(const DetectionRow& r, const DayHour& t);
  Group& count_camera(const DetectionRow& r);
  Group& count_site(const DetectionRow& r);
  void count_confidence(const DetectionRow& r, size_t idx, Group& camera, Group& site);

  void add_person(const DetectionRow& r);
  void look_up(PersonState& person, const DetectionRow& r);
  void count_person_day(PersonState& person, const DetectionRow& r, Date day, bool in_plan, int64_t b);
  static uint32_t label_of(Labels& labels, std::vector<uint32_t>& key, uint32_t slot, std::string_view label);
  void set_unique(std::vector<Group>& groups, const std::vector<uint32_t>& group_of_slot, const Labels& labels);

  const Selection& sel_;
  const RowTable& table_;
  const FirstDays& first_days_;
  // The pass over rows: the groups by label, made on the first row that names them, and the
  // group of each camera and site of the table (the last camera slot stands for a null one).
  TextIndex camera_index_{64}, site_index_{16};
  std::vector<uint32_t> camera_group_, site_group_;
  // The pass over persons: the same labels, numbered apart.
  Labels camera_unique_, site_unique_;
  std::vector<uint32_t> camera_key_, site_key_;
};

// The bucket of a row's time, and whether the plan has it.
std::pair<int64_t, bool> bucket_of(const Buckets& buckets, const DayHour& t, size_t count) {
  const int64_t b = buckets.hourly ? t.hour : int64_t{t.date - buckets.first};
  return {b, b >= 0 && b < static_cast<int64_t>(count)};
}

void PayloadPass::add_row(const DetectionRow& r, size_t idx) {
  const DayHour t = day_hour_of(r);
  const auto [b, in_plan] = bucket_of(buckets, t, bucket_rows.size());
  if (in_plan) ++bucket_rows[b];
  count_demographics(r, t);
  Group& camera = count_camera(r);
  Group& site = count_site(r);
  if (r.confidence()) count_confidence(r, idx, camera, site);
}

void PayloadPass::add_person(const DetectionRow& r) {
  const DayHour t = day_hour_of(r);
  const auto [b, in_plan] = bucket_of(buckets, t, bucket_rows.size());
  PersonState& person = people[r.person_no()];  // the number of r.person()
  if (!person.looked_up) look_up(person, r);
  if (r.has_visitor()) {
    if (!person.visitor_seen) {
      person.visitor_seen = true;
      person.visitor_day = r.day_no();
    } else if (!person.returned && person.visitor_day != r.day_no()) {
      person.returned = true;
      ++returning;
    }
  }
  if (in_plan && buckets.hourly && !(person.hours & (1u << t.hour))) {
    person.hours |= 1u << t.hour;
    ++bucket_unique[b];
  }
  if (person.last_day != t.date.n) count_person_day(person, r, t.date, in_plan, b);

  const uint32_t camera_slot = r.camera_no() == RowTable::kNull ? table_.cameras.size() : r.camera_no();
  uint32_t camera = camera_key_[camera_slot];
  if (camera == kNone) camera = label_of(camera_unique_, camera_key_, camera_slot, camera_label(r));
  if (mark_group(person.cameras, camera_unique_.more, camera, r.person_no())) ++camera_unique_.unique[camera];

  uint32_t site = site_key_[r.site_no()];
  if (site == kNone) site = label_of(site_unique_, site_key_, r.site_no(), site_label(r));
  if (person.last_site != site) {
    person.last_site = site;
    if (mark_site(person, site_unique_.more, site, r.person_no())) ++site_unique_.unique[site];
  }
}

uint32_t PayloadPass::label_of(Labels& labels, std::vector<uint32_t>& key, uint32_t slot, std::string_view label) {
  bool created = false;
  const uint32_t no = labels.index.add(label, &created);
  if (created) {
    labels.slot.push_back(slot);
    labels.unique.push_back(0);
  }
  return key[slot] = no;
}

// Each group has the persons of its label: the pass over rows met every slot the pass over
// persons did.
void PayloadPass::set_unique(std::vector<Group>& groups, const std::vector<uint32_t>& group_of_slot,
                             const Labels& labels) {
  for (size_t k = 0; k < labels.unique.size(); ++k) groups[group_of_slot[labels.slot[k]]].unique = labels.unique[k];
}

void PayloadPass::look_up(PersonState& person, const DetectionRow& r) {
  person.looked_up = true;
  person.synthetic = r.person().starts_with("event_");
  if (auto day = first_days_.of(r)) {
    person.first_no = static_cast<uint32_t>(first_seen.size());
    first_seen.push_back(*day);
    if (auto n = first_days_.day_number(r)) {
      person.first_parsed = true;
      person.first_n = *n;
    }
  }
}

// A new person-day: its kind counts once, in the bucket of its first row. Days compare as
// numbers where the first day is a valid date (text order is date order), else as texts.
void PayloadPass::count_person_day(PersonState& person, const DetectionRow& r, Date day, bool in_plan, int64_t b) {
  person.last_day = day.n;
  const int first_vs_day = person.first_no == kNone ? 1
                           : person.first_parsed    ? (person.first_n < day.n ? -1 : person.first_n > day.n)
                                                    : first_seen[person.first_no].compare(r.day());
  Kind kind = kMain;
  if (person.synthetic)
    kind = kOther;
  else if (first_vs_day < 0)
    kind = kReturned;
  else if (first_vs_day == 0)
    kind = kNew;
  if (in_plan) {
    ++bucket_kind[kind][b];
    if (!buckets.hourly) ++bucket_unique[b];  // a day bucket's persons are its person-days
  }
}

void PayloadPass::count_demographics(const DetectionRow& r, const DayHour& t) {
  const int hour = t.hour;
  const size_t g = r.gender_no();
  const size_t a = r.age_bin_no();
  ++by_gender[g];
  if (a != kNoBin) {
    ++by_age[a];
    ++by_gender_age[g][a];
    ++by_gender_age_hour[g][a][hour];
  }
  ++by_weekday_hour[t.date.weekday()][hour];
  HourProfile& prof = profiles[hour];
  if (prof.gender[g]++ == 0) prof.gender_order.push_back(static_cast<uint8_t>(g));
  if (prof.age[a]++ == 0) prof.age_order.push_back(static_cast<uint8_t>(a));
}

// Camera and site groups by label; a label is worked out on the first row of its text only.
Group& PayloadPass::count_camera(const DetectionRow& r) {
  uint32_t& hit = camera_group_[r.camera_no() == RowTable::kNull ? table_.cameras.size() : r.camera_no()];
  if (hit == kNone) {
    const std::string_view label = camera_label(r);
    bool created = false;
    hit = group_of(camera_index_, cameras, label, &created);
    if (created) cameras[hit].role = camera_role(label, r.event_type().value_or(std::string_view()));
  }
  Group& camera = cameras[hit];
  ++camera.rows;
  return camera;
}

Group& PayloadPass::count_site(const DetectionRow& r) {
  uint32_t& hit = site_group_[r.site_no()];
  if (hit == kNone) {
    bool created = false;
    hit = group_of(site_index_, sites, site_label(r), &created);
  }
  Group& site = sites[hit];
  ++site.rows;
  return site;
}

void PayloadPass::count_confidence(const DetectionRow& r, size_t idx, Group& camera, Group& site) {
  const double c = *r.confidence();
  camera.add_confidence(c);
  site.add_confidence(c);
  Confidences& s = confidences;
  s.confidence_sum += c;
  s.quality_sum += quality_pct(c);
  ++s.count;
  const uint32_t no = r.confidence_no();
  if (s.rows[no]++ == 0) s.first[no] = static_cast<uint32_t>(idx);
  s.last[no] = static_cast<uint32_t>(idx);
  ++s.hist[table_.quality_bin[no]];
}

// ---- Totals ------------------------------------------------------------------------------------

// The audience of the period: its persons, those first seen in it, those seen before it, the
// returning ones, and the rest (no first-seen day of the store).
struct Audience {
  int64_t rows = 0, persons = 0, first_seen = 0, seen_before = 0, returning = 0, unmatched = 0, visitors_only = 0;
};

Audience audience_of(const PayloadPass& p, const Selection& sel) {
  Audience a;
  a.rows = static_cast<int64_t>(sel.rows.size());
  a.persons = sel.person_count;
  const std::string d1 = sel.d1.text(), d2 = sel.d2.text();
  for (const PersonState& person : p.people) {
    if (person.first_no == kNone) continue;
    const std::string_view fd = p.first_seen[person.first_no];
    if (fd >= d1 && fd <= d2)
      ++a.first_seen;
    else if (fd < d1)
      ++a.seen_before;
  }
  a.returning = p.returning;
  a.unmatched = std::max<int64_t>(0, a.persons - a.first_seen - a.seen_before);
  a.visitors_only = std::max<int64_t>(0, a.returning - a.seen_before);
  return a;
}

struct QualityStats {
  std::optional<double> avg_score, avg, median, min, max;
};

QualityStats quality_stats(const Confidences& s, const RowTable& table) {
  QualityStats q;
  if (!s.count) return q;
  q.avg_score = s.confidence_sum / static_cast<double>(s.count);
  q.avg = s.quality_sum / static_cast<double>(s.count);
  std::vector<std::pair<double, int64_t>> counts;
  // The smallest value met first and the largest met last, as a scan of the rows finds them
  // (they differ only for 0.0 and -0.0).
  uint32_t lo = RowTable::kNull, hi = RowTable::kNull;
  for (uint32_t c = 0; c < s.rows.size(); ++c) {
    if (!s.rows[c]) continue;
    const double v = quality_pct(table.confidences[c]);
    counts.emplace_back(v, s.rows[c]);
    if (lo == RowTable::kNull || v < *q.min || (v == *q.min && s.first[c] < s.first[lo])) {
      lo = c;
      q.min = v;
    }
    if (hi == RowTable::kNull || v > *q.max || (v == *q.max && s.last[c] > s.last[hi])) {
      hi = c;
      q.max = v;
    }
  }
  q.median = median_of_counts(std::move(counts));
  return q;
}

// ---- The answer --------------------------------------------------------------------------------

// What the answer is built from.
struct PayloadParts {
  const Selection& sel;
  const PayloadPass& pass;
  const Audience& audience;
  const QualityStats& quality;
  const std::vector<size_t>& camera_order;
  const std::vector<size_t>& site_order;
};

json::object kpis_json(const PayloadParts& in) {
  const Audience& a = in.audience;
  json::object kpis;
  kpis["detections"] = a.rows;
  kpis["unique_persons"] = a.persons;
  int64_t daily_unique_sum = 0;
  for (int64_t u : in.pass.bucket_unique) daily_unique_sum += u;
  kpis["daily_unique_sum"] = daily_unique_sum;
  kpis["range_unique_persons"] = a.persons;
  kpis["new_profiles"] = a.first_seen + a.seen_before;
  kpis["new_only"] = a.first_seen;
  kpis["returned_unique"] = a.seen_before;
  kpis["visitors_only_unique"] = a.visitors_only;
  kpis["returning_total"] = a.returning;
  kpis["known_profiles"] = a.returning;
  kpis["main_unique"] = a.unmatched;
  kpis["avg_score"] = number_or_null(in.quality.avg_score);
  kpis["avg_face_quality"] = number_or_null(in.quality.avg);
  kpis["quality_median"] = number_or_null(in.quality.median);
  kpis["unique_note"] = kUniqueNote;
  return kpis;
}

json::object insights_json(const PayloadParts& in) {
  const PayloadPass& p = in.pass;
  const auto& bucket_unique = p.bucket_unique;
  const size_t peak = std::max_element(bucket_unique.begin(), bucket_unique.end()) - bucket_unique.begin();
  const size_t dominant_age = std::max_element(p.by_age.begin(), p.by_age.end()) - p.by_age.begin();
  const Group& top_camera = p.cameras[in.camera_order.front()];
  const Group& top_site = p.sites[in.site_order.front()];
  json::object insights;
  insights["peak_bucket_label"] = p.buckets.plan.labels[peak];
  insights["peak_bucket_unique"] = bucket_unique[peak];
  insights["dominant_age_bin"] = kAgeBins[dominant_age];
  insights["dominant_age_count"] = p.by_age[dominant_age];
  insights["female_share_pct"] = percent_of(static_cast<double>(p.by_gender[1]), static_cast<double>(in.audience.rows));
  insights["top_camera_label"] = top_camera.label;
  insights["top_camera_unique"] = top_camera.unique;
  insights["top_object_label"] = top_site.label;
  insights["top_object_unique"] = top_site.unique;
  insights["top_object_detections"] = top_site.rows;
  return insights;
}

// The traffic and person-day kinds by bucket.
void add_traffic_series(json::object& series, const PayloadPass& p) {
  const std::vector<std::string>& labels = p.buckets.plan.labels;
  json::object traffic = series_lists(labels);
  traffic["detections"] = ints(p.bucket_rows);
  traffic["unique"] = ints(p.bucket_unique);
  traffic["unique_note"] = kUniqueNote;
  series["traffic"] = std::move(traffic);

  json::object segments = series_lists(labels);
  segments["main"] = ints(p.bucket_kind[kMain]);
  segments["new"] = ints(p.bucket_kind[kNew]);
  segments["returned"] = ints(p.bucket_kind[kReturned]);
  segments["visitors_only"] = ints(std::vector<int64_t>(labels.size(), 0));
  segments["other"] = ints(p.bucket_kind[kOther]);
  segments["unique_note"] = "обезличенные дни визита";
  series["segments"] = std::move(segments);
}

// Gender and age: totals, matrix, by hour and by weekday and hour.
void add_demographic_series(json::object& series, const PayloadPass& p, int64_t row_count) {
  json::array pie;
  for (size_t g = 0; g < 3; ++g)
    pie.emplace_back(
        json::object{{"key", kGenderKeys[g]}, {"name", gender_label(kGenderKeys[g])}, {"value", p.by_gender[g]}});
  series["gender_pie"] = std::move(pie);

  series["age_bar"] = json::object{{"bins", texts(kAgeBins)}, {"values", ints(p.by_age)}};

  json::object matrix_genders, hourly_genders;
  for (size_t g = 0; g < 3; ++g) {
    json::object per_bin, per_bin_hours;
    for (size_t a = 0; a < kAgeBins.size(); ++a) {
      per_bin[kAgeBins[a]] = p.by_gender_age[g][a];
      per_bin_hours[kAgeBins[a]] = ints(p.by_gender_age_hour[g][a]);
    }
    matrix_genders[kGenderKeys[g]] = std::move(per_bin);
    hourly_genders[kGenderKeys[g]] = std::move(per_bin_hours);
  }
  series["demographics_matrix"] =
      json::object{{"age_bins", texts(kAgeBins)}, {"genders", std::move(matrix_genders)}, {"total", row_count}};
  series["demographics_hourly"] = json::object{
      {"hours", texts(kHourLabels)}, {"age_bins", texts(kAgeBins)}, {"genders", std::move(hourly_genders)}};
  json::array weekday_values;
  for (const auto& day : p.by_weekday_hour) weekday_values.emplace_back(ints(day));
  series["demographics_weekday_hour"] =
      json::object{{"days", texts(kDaysRu)}, {"hours", texts(kHourLabels)}, {"values", std::move(weekday_values)}};
}

json::object series_json(const PayloadParts& in) {
  const PayloadPass& p = in.pass;
  const Audience& a = in.audience;
  json::object series;
  add_traffic_series(series, p);
  add_demographic_series(series, p, a.rows);

  json::array audience;
  const std::pair<std::string_view, int64_t> segment_sizes[] = {{"main", a.unmatched},
                                                                {"new", a.first_seen},
                                                                {"returned", a.seen_before},
                                                                {"visitors_only", a.visitors_only},
                                                                {"other", std::max<int64_t>(0, a.rows - a.persons)}};
  for (const auto& [key, value] : segment_sizes) audience.emplace_back(json::object{{"key", key}, {"value", value}});
  series["audience_segments"] = std::move(audience);

  series["bestdb_bar"] = json::array{
      json::object{{"best_db", "1000"},
                   {"name", "посетитель"},
                   {"color", "#3B82F6"},
                   {"count", std::max<int64_t>(0, a.persons - a.returning)}},
      json::object{{"best_db", "1001"}, {"name", "вернувшийся"}, {"color", "#10B981"}, {"count", a.returning}},
  };
  series["quality_hist"] = json::object{{"bins", texts(kQualityBins)}, {"values", ints(p.confidences.hist)}};
  series["top_cameras"] = top_list(p.cameras, in.camera_order);
  series["top_objects"] = top_list(p.sites, in.site_order);
  return series;
}

// Each hour's gender and age keys, in order of first occurrence.
json::array hourly_profiles_json(const PayloadPass& p) {
  json::array hourly;
  for (int h = 0; h < 24; ++h) {
    const HourProfile& prof = p.profiles[h];
    json::object gender, age;
    for (uint8_t g : prof.gender_order) gender[kGenderKeys[g]] = prof.gender[g];
    for (uint8_t a : prof.age_order) age[a == kNoBin ? kNoAgeBinLabel : kAgeBins[a]] = prof.age[a];
    hourly.emplace_back(
        json::object{{"hour", h}, {"label", kHourLabels[h]}, {"gender", std::move(gender)}, {"age", std::move(age)}});
  }
  return hourly;
}

json::array camera_rows_json(const PayloadParts& in) {
  const Selection& sel = in.sel;
  const std::string camera_site_code = sel.site_title ? site_code(*sel.site_title, 1) : site_code("Демо");
  const std::string camera_site_title = sel.site_title ? *sel.site_title : "Все объекты";
  json::array camera_rows;
  for (size_t i : in.camera_order) {
    const Group& c = in.pass.cameras[i];
    json::object o;
    o["site_code"] = camera_site_code;
    o["site_title"] = camera_site_title;
    o["site_label"] = camera_site_title;
    o["dc_id"] = c.label;
    o["caption"] = c.label;
    o["label"] = c.label;
    o["camera_role"] = c.role;
    o["detections"] = c.rows;
    o["unique"] = c.unique;
    o["avg_score"] = number_or_null(c.avg_score());
    o["avg_face_quality"] = number_or_null(c.avg_quality());
    o["low_quality_pct"] = nullptr;
    o["unique_note"] = "обезличенный код посетителя";
    camera_rows.emplace_back(std::move(o));
  }
  return camera_rows;
}

json::array object_rows_json(const PayloadParts& in) {
  json::array object_rows;
  for (size_t i : in.site_order) {
    const Group& s = in.pass.sites[i];
    const int64_t site_id = static_cast<int64_t>(i) + 1;
    json::object o;
    o["site_id"] = site_id;
    o["site_code"] = site_code(s.label, site_id);
    o["site_title"] = s.label;
    o["label"] = s.label;
    o["detections"] = s.rows;
    o["unique"] = s.unique;
    o["unique_day"] = s.unique;
    o["main_unique"] = s.unique;
    o["new_unique"] = 0;
    o["returned_unique"] = 0;
    o["returning_total"] = 0;
    o["active_cameras"] = static_cast<int64_t>(in.pass.cameras.size());
    o["avg_score"] = number_or_null(s.avg_score());
    o["avg_face_quality"] = number_or_null(s.avg_quality());
    o["low_quality_pct"] = nullptr;
    object_rows.emplace_back(std::move(o));
  }
  return object_rows;
}

json::object details_json(const PayloadParts& in) {
  json::object details;
  details["hour_labels"] = texts(kHourLabels);
  details["hourly_profiles"] = hourly_profiles_json(in.pass);
  details["camera_rows"] = camera_rows_json(in);
  details["object_rows"] = object_rows_json(in);
  json::object quality;
  quality["count"] = in.pass.confidences.count;
  quality["avg"] = number_or_null(in.quality.avg);
  quality["median"] = number_or_null(in.quality.median);
  quality["min"] = number_or_null(in.quality.min);
  quality["max"] = number_or_null(in.quality.max);
  details["quality_summary"] = std::move(quality);
  return details;
}

// The series of the empty answer: every list of the full one, with zeros or empty.
json::object empty_series(const BucketPlan& plan) {
  const std::vector<int64_t> zeros(plan.labels.size(), 0);
  json::object series;
  json::object traffic = series_lists(plan.labels);
  traffic["detections"] = ints(zeros);
  traffic["unique"] = ints(zeros);
  series["traffic"] = std::move(traffic);
  json::object segments = series_lists(plan.labels);
  for (const char* key : {"main", "new", "returned", "visitors_only", "other"}) segments[key] = ints(zeros);
  series["segments"] = std::move(segments);
  series["gender_pie"] = json::array();
  series["age_bar"] = json::object{{"bins", texts(kAgeBins)}, {"values", ints(std::array<int64_t, 8>{})}};
  series["demographics_matrix"] =
      json::object{{"age_bins", texts(kAgeBins)},
                   {"genders", json::object{{"m", json::object()}, {"f", json::object()}, {"u", json::object()}}},
                   {"total", 0}};
  series["demographics_hourly"] =
      json::object{{"hours", texts(kHourLabels)}, {"age_bins", texts(kAgeBins)}, {"genders", json::object()}};
  json::array weekday_values;
  for (int d = 0; d < 7; ++d) weekday_values.emplace_back(ints(std::array<int64_t, 24>{}));
  series["demographics_weekday_hour"] =
      json::object{{"days", texts(kDaysRu)}, {"hours", texts(kHourLabels)}, {"values", std::move(weekday_values)}};
  series["audience_segments"] = json::array();
  series["bestdb_bar"] = json::array();
  series["quality_hist"] = json::object{{"bins", texts(kQualityBins)}, {"values", ints(std::array<int64_t, 10>{})}};
  for (const char* key : {"top_cameras", "top_objects"})
    series[key] = json::object{{"labels", json::array()}, {"unique", json::array()}, {"detections", json::array()}};
  return series;
}

json::object empty_kpis() {
  json::object kpis;
  for (const char* key :
       {"detections", "unique_persons", "daily_unique_sum", "range_unique_persons", "new_profiles", "new_only",
        "returned_unique", "visitors_only_unique", "returning_total", "known_profiles", "main_unique"})
    kpis[key] = 0;
  kpis["avg_score"] = nullptr;
  kpis["avg_face_quality"] = nullptr;
  kpis["quality_median"] = nullptr;
  kpis["unique_note"] = "нет данных";
  return kpis;
}

json::object empty_insights() {
  json::object insights;
  insights["peak_bucket_label"] = "—";
  insights["peak_bucket_unique"] = 0;
  insights["dominant_age_bin"] = nullptr;
  insights["dominant_age_count"] = 0;
  insights["female_share_pct"] = nullptr;
  insights["top_camera_label"] = "—";
  insights["top_camera_unique"] = 0;
  insights["top_object_label"] = "—";
  insights["top_object_unique"] = 0;
  return insights;
}

}  // namespace

json::object reports_payload_from_rows(const FirstDays& first_days, const Selection& sel, std::string_view site,
                                       const SiteItems& items, std::string_view mode) {
  PayloadPass pass(first_days, sel);
  pass.run();
  const Audience audience = audience_of(pass, sel);
  const QualityStats quality = quality_stats(pass.confidences, *sel.table);
  const std::vector<size_t> camera_order = ranked(pass.cameras), site_order = ranked(pass.sites);
  const PayloadParts in{sel, pass, audience, quality, camera_order, site_order};

  const bool core = mode == "core";
  json::object out;
  out["ok"] = true;
  out["has_data"] = true;
  out["mode"] = kModeTitle;
  out["site"] = site;
  out["site_title"] = sel.site_title ? json::value(*sel.site_title) : json::value(nullptr);
  out["sites"] = site_items_json(items);
  out["base_items"] = kBaseItems;
  out["date_from_ui"] = sel.d1.text();
  out["date_to_ui"] = sel.d2.text();
  out["days_count"] = int64_t{(sel.d2 - sel.d1) + 1};
  out["bucket_kind"] = pass.buckets.plan.kind;
  out["bucket_labels"] = texts(pass.buckets.plan.labels);
  out["partial"] = core ? "core" : "full";
  out["heavy_pending"] = core;
  out["kpis"] = kpis_json(in);
  out["insights"] = insights_json(in);
  out["series"] = series_json(in);
  out["details"] = details_json(in);
  out["semantics"] = json::object{{"demo", "Демонстрационная база построена из обезличенных аналитических событий."}};
  out["staff_consistency"] = json::object{{"ok", true}, {"mode", "demo"}};
  out["perf"] = json::object{
      {"total_ms", kFixedPayloadTotalMs}, {"source", kLocalSource}, {"mode", mode}, {"aggregate_served", false}};
  return out;
}

json::object empty_reports_payload(std::string_view date_from, std::string_view date_to, std::string_view site,
                                   const SiteItems* items) {
  const Date today = Date::today();
  const BucketPlan plan = bucket_plan(parse_date(date_from).value_or(today), parse_date(date_to).value_or(today));
  json::object details;
  details["hour_labels"] = texts(kHourLabels);
  details["hourly_profiles"] = json::array();
  details["camera_rows"] = json::array();
  details["object_rows"] = json::array();
  details["quality_summary"] =
      json::object{{"count", 0}, {"avg", nullptr}, {"median", nullptr}, {"min", nullptr}, {"max", nullptr}};

  json::object out;
  out["ok"] = true;
  out["has_data"] = false;
  out["mode"] = kModeTitle;
  out["site"] = site;
  out["site_title"] = nullptr;
  out["sites"] = items ? site_items_json(*items) : json::array();
  out["base_items"] = kBaseItems;
  out["date_from_ui"] = date_from;
  out["date_to_ui"] = date_to;
  out["days_count"] = 1;
  out["bucket_kind"] = plan.kind;
  out["bucket_labels"] = texts(plan.labels);
  out["partial"] = "full";
  out["heavy_pending"] = false;
  out["kpis"] = empty_kpis();
  out["insights"] = empty_insights();
  out["series"] = empty_series(plan);
  out["details"] = std::move(details);
  out["semantics"] = json::object{{"demo", "Нет загруженных данных. Используйте мастер загрузки или демо-режим."}};
  out["perf"] = json::object{{"total_ms", kFixedTotalMs}, {"source", kLocalSource}};
  return out;
}

json::object reports_data(const StoreView& store, const QueryParams& q) {
  const std::string site = param_text(q, "site", kSiteAll);
  const std::string mode = lower(param_text(q, "mode", "full"));
  const SiteItems& items = store.site_items();
  if (items.empty()) {  // no rows at all
    const std::string today = Date::today().text();
    return empty_reports_payload(today, today, site, nullptr);
  }
  Selection sel = store.select(site, param_text(q, "date_from"), param_text(q, "date_to"));
  if (sel.rows.empty()) return empty_reports_payload(sel.d1.text(), sel.d2.text(), site, &items);

  json::object full = reports_payload_from_rows(store.first_days(), sel, site, items, mode);
  if (mode != "heavy") return full;
  json::object cut;
  for (const char* key : {"ok", "has_data", "mode", "site", "site_title", "date_from_ui", "date_to_ui", "partial",
                          "heavy_pending", "kpis", "insights", "series", "details", "perf"})
    cut[key] = std::move(full[key]);
  return cut;
}

}  // namespace vantelor
