// Anomalies: the strict thresholds, the worked examples, rounding on the exact binary value with
// ties to even, days without events, and the empty answer.
#include <gtest/gtest.h>

#include "reports/core.h"
#include "support/report_fixture.h"

using namespace vantelor;

namespace {

// The given number of events on consecutive days from 1 June (0: a day without events).
std::vector<Ev> daily_rows(const std::vector<int>& counts) {
  // Events of a day are one minute apart from 08:00, so i = 75 falls at 09:15, and 960 of them fit
  // before the hour passes 23. The rows share one visitor, yet the expected values follow the
  // number of rows.
  std::vector<Ev> rows;
  for (size_t d = 0; d < counts.size(); ++d)
    for (int i = 0; i < counts[d]; ++i) {
      char dt[48];
      std::snprintf(dt, sizeof dt, "2026-06-%02d %02d:%02d:00", static_cast<int>(d) + 1, 8 + i / 60, i % 60);
      rows.push_back(Ev{.dt = dt, .visitor = "v"});
    }
  return rows;
}

}  // namespace

TEST(Anomalies, WholeAnswerForTwoDays) {
  ReportStore store;
  // The median of 100 and 50 is 75, so the days deviate by +25 and -25, or 33.3 % up and down.
  // That is medium for both, and the score is the mean of the two.
  store.add(daily_rows({100, 50}));
  EXPECT_EQ(json_of(anomalies(store.view(), {})), json_norm(R"({
    "ok": true,
    "summary": {"score": 33.3, "anomaly_count": 2, "high": 0, "medium": 2, "up": 1, "down": 1},
    "items": [
      {"date": "2026-06-01", "category": "traffic", "label": "Посещаемость", "metric": "unique", "current": 100,
       "baseline": 75.0, "delta": 25.0, "delta_pct": 33.333333333333336, "severity": "medium",
       "explanation": "Отклонение от медианного уровня периода", "baseline_sample_count": 2},
      {"date": "2026-06-02", "category": "traffic", "label": "Посещаемость", "metric": "unique", "current": 50,
       "baseline": 75.0, "delta": -25.0, "delta_pct": -33.333333333333336, "severity": "medium",
       "explanation": "Отклонение от медианного уровня периода", "baseline_sample_count": 2}],
    "series": {"timeline": [{"date": "2026-06-01", "score": 33.3}, {"date": "2026-06-02", "score": 33.3}]},
    "baseline": {"method": "медиана дней периода"}
  })"));
}

// A deviation of 22 % raises no item, 45 % is still medium and 46 % is high. A single day is its
// own median and scores 0.
TEST(Anomalies, ThresholdsAndRounding) {
  struct Case {
    std::vector<int> counts;
    std::string timeline_scores;  // the scores of the days with events, in order
    std::string severities;       // of the items, in order
    // The summary score is the mean of the day scores after their rounding: {16, 16, 7} gives 56.2
    // / 3 = 18.73, shown as 18.7, where the unrounded 56.25 / 3 = 18.75 would go to 18.8. Days
    // that score 0 count in the divisor.
    std::string summary;
  } cases[] = {
      {{7}, "0.0", "", R"({"score": 0.0, "anomaly_count": 0, "high": 0, "medium": 0, "up": 0, "down": 0})"},
      {{100, 100, 122},
       "0.0 0.0 22.0",
       "",
       R"({"score": 7.3, "anomaly_count": 0, "high": 0, "medium": 0, "up": 0, "down": 0})"},
      {{100, 100, 145},
       "0.0 0.0 45.0",
       "medium",
       R"({"score": 15.0, "anomaly_count": 1, "high": 0, "medium": 1, "up": 1, "down": 0})"},
      {{100, 100, 146},
       "0.0 0.0 46.0",
       "high",
       R"({"score": 15.3, "anomaly_count": 1, "high": 1, "medium": 0, "up": 1, "down": 0})"},
      {{10, 10, 30},
       "0.0 0.0 200.0",
       "high",
       R"({"score": 66.7, "anomaly_count": 1, "high": 1, "medium": 0, "up": 1, "down": 0})"},
      // a day without events is neither scored nor part of the median
      {{10, 0, 10, 30},
       "0.0 0.0 200.0",
       "high",
       R"({"score": 66.7, "anomaly_count": 1, "high": 1, "medium": 0, "up": 1, "down": 0})"},
      // 13 / 16 × 100 = 81.25 and 9 / 16 × 100 = 56.25 exactly: ties go to the even digit
      {{16, 16, 3},
       "0.0 0.0 81.2",
       "high",
       R"({"score": 27.1, "anomaly_count": 1, "high": 1, "medium": 0, "up": 0, "down": 1})"},
      {{16, 16, 7},
       "0.0 0.0 56.2",
       "high",
       R"({"score": 18.7, "anomaly_count": 1, "high": 1, "medium": 0, "up": 0, "down": 1})"},
  };
  for (const auto& c : cases) {
    // A new store per case keeps the rows of one case out of the next median.
    ReportStore store;
    store.add(daily_rows(c.counts));
    json::object a = anomalies(store.view(), {});
    std::string scores, severities;
    for (const auto& day : a["series"].at("timeline").as_array())
      scores += (scores.empty() ? "" : " ") + json_of(day.at("score"));
    for (const auto& item : a["items"].as_array())
      severities += (severities.empty() ? "" : " ") + std::string(item.at("severity").as_string());
    std::string label = ::testing::PrintToString(c.counts);
    EXPECT_EQ(scores, c.timeline_scores) << label;
    EXPECT_EQ(severities, c.severities) << label;
    EXPECT_EQ(json_of(a["summary"]), c.summary) << label;
  }

  ReportStore store;
  store.add(daily_rows({10, 10, 30}));
  // The answer needs a name, since item refers into it; taken from a temporary, the reference
  // would dangle on the next line.
  const json::object answer = anomalies(store.view(), {});
  const json::object& item = answer.at("items").as_array().at(0).as_object();
  EXPECT_EQ(json_of(item.at("current")), "30");
  EXPECT_EQ(json_of(item.at("delta_pct")), "200.0");
  // The judged day is itself among the three samples: the median of 10, 10 and 30 is 10, and (30 -
  // 10) / 10 gives 200 %.
  EXPECT_EQ(json_of(item.at("baseline")), "10.0");
  EXPECT_EQ(json_of(item.at("baseline_sample_count")), "3");
}

TEST(Anomalies, ReadsTheRequestSelectionAndAnswersEmpty) {
  ReportStore store({
      {.dt = "2026-06-01 10:00:00", .site = "Магазин 1"},
      {.dt = "2026-06-02 10:00:00", .site = "Магазин 1"},
      {.dt = "2026-06-02 11:00:00", .site = "Магазин 2"},
  });
  // Without the site filter the days would count 1 and 2 events around a median of 1.5 and both
  // would score 33.3; with it both have one event and score 0.
  json::object one_site = anomalies(store.view(), params({{"site", "Магазин_1"}}));
  EXPECT_EQ(json_of(one_site["series"]),
            R"({"timeline": [{"date": "2026-06-01", "score": 0.0}, {"date": "2026-06-02", "score": 0.0}]})");
  json::object one_day = anomalies(store.view(), params({{"date_from", "2026-06-02"}, {"date_to", "2026-06-02"}}));
  EXPECT_EQ(json_of(one_day["series"]), R"({"timeline": [{"date": "2026-06-02", "score": 0.0}]})");

  // With no rows the score is the integer 0 rather than 0.0, and the baseline names a different
  // method than an answer with rows does.
  EXPECT_EQ(json_of(anomalies(store.view(), params({{"site", "Склад"}}))), json_norm(R"({
    "ok": true, "summary": {"score": 0, "anomaly_count": 0, "high": 0, "medium": 0, "up": 0, "down": 0},
    "items": [], "series": {"timeline": []}, "baseline": {"method": "медиана прошлых дней"}})"));
}
