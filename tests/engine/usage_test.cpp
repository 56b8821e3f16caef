/*
 * Checks how usage JSON becomes a UsageReading and how readings become alerts. The parsing tests
 * feed in a service answer or the text of claude.json and compare the fields, where a missing or
 * unusable value is an empty optional. The alert tests hand rows, a memory and a fixed time to
 * next_alerts, which gives back the alerts and the memory for the next call. That memory has to be
 * carried forward: a key and window without an entry count as a first sighting, which raises no
 * alert.
 */
#include "engine/usage.h"

#include <gtest/gtest.h>

#include "engine/common/fs.h"

using engine::json::Json;
using namespace engine::usage;

namespace engine::usage {
// GoogleTest finds these printers by argument-dependent lookup when an EXPECT_EQ fails, so they
// have to stand in the namespace of the types they print. Without them a failure shows raw bytes.
void PrintTo(const UsageReading& reading, std::ostream* out) { *out << json::compact(to_json(reading)); }
void PrintTo(const Alert& alert, std::ostream* out) {
  auto [title, body] = alert.notification_text();
  *out << alert.key << " / " << title << " / " << body;
}
}  // namespace engine::usage

namespace {

// A fixture that can't be read fails the test by name but still returns an empty string.
// ASSERT_TRUE can't be used here, as it returns void from a function that returns a value.
std::string fixture(const char* name) {
  auto text = engine::fs::read_file(std::string(LUMIVARA_FIXTURES) + "/usage/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// parse_utilization takes a pointer so that a null can mean "no answer"; the parsed JSON therefore
// needs a named local that outlives the call.
UsageReading parse_text(const char* text, std::optional<uint64_t> fetched_at = std::nullopt) {
  Json answer = Json::parse(text);
  return parse_utilization(&answer, fetched_at);
}

// The value is spliced in as raw JSON, so callers bring their own quotes: "\"soon\"" tests a
// string, "1749920400" a number.
std::optional<uint64_t> five_hour_reset(const std::string& value_json) {
  return parse_text(("{\"five_hour\": {\"resets_at\": " + value_json + "}}").c_str()).session_resets_at;
}

}  // namespace

TEST(UsageParse, ServiceAnswer) {
  Json answer = Json::parse(fixture("service-answer.json"));
  UsageReading got = parse_utilization(&answer, 1749904000);
  // The first "weekly_all" limit counts; other kinds and later duplicates do not.
  EXPECT_EQ(got, (UsageReading{.session_pct = 64,
                               .weekly_pct = 41,
                               .session_resets_at = 1749920400,
                               .weekly_resets_at = 1750316400,
                               .fetched_at = 1749904000}));
  // The compact text also pins the key names and their order, which comparing the structs would
  // not catch.
  EXPECT_EQ(engine::json::compact(to_json(got)),
            R"({"session_pct":64,"weekly_pct":41,"session_resets_at":1749920400,)"
            R"("weekly_resets_at":1750316400,"fetched_at":1749904000})");
}

TEST(UsageParse, NoAnswerKeepsOnlyTheFetchTime) {
  // Unlike an answer with nothing usable in it, a null pointer leaves nothing to read at all, yet
  // the time passed in still lands in the reading.
  EXPECT_EQ(parse_utilization(nullptr, 77), (UsageReading{.fetched_at = 77}));
  EXPECT_EQ(parse_utilization(nullptr, std::nullopt), UsageReading{});
}

TEST(UsageParse, PercentageConversion) {
  struct Case {
    const char* value;
    std::optional<uint32_t> pct;
  };
  // Values round to the nearest whole number and are then held within uint32_t: 79.5 gives 80 and
  // 79.49 gives 79, -3 gives 0, and 4294967296 gives 4294967295. There is no cap at 100, so 130
  // stays 130. Anything that isn't a JSON number, even "50" in quotes, gives no percentage instead
  // of 0.
  const Case cases[] = {
      {"79.5", 80},        {"79.49", 79},        {"-0.5", 0},        {"-3", 0},
      {"130", 130},        {"0", 0},             {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},              {"1e300", 4294967295u},
      {"18446744073709551615", 4294967295u},    {"-1e300", 0},
      {"\"50\"", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt}, {"[50]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string five = std::string("{\"five_hour\": {\"utilization\": ") + c.value + "}}";
    EXPECT_EQ(parse_text(five.c_str()).session_pct, c.pct);
    // The same table runs through the weekly path, so both windows have to convert alike although
    // their JSON shapes differ.
    std::string weekly =
        std::string(R"({"limits": [{"kind": "weekly_all", "percent": )") + c.value + "}]}";
    EXPECT_EQ(parse_text(weekly.c_str()).weekly_pct, c.pct);
  }
}

TEST(UsageParse, LimitsAndFiveHourShapes) {
  struct Case {
    const char* answer;
    std::optional<uint32_t> session;
    std::optional<uint32_t> weekly;
  };
  // An unexpected shape costs only the value it holds. Kinds match exactly and by case, and
  // entries that aren't objects are skipped. The search stops at the first "weekly_all" even when
  // it has no percentage: in the fourth row the later 12 is not used as a fallback.
  const Case cases[] = {
      {R"({"limits": [{"kind": "weekly", "percent": 50}, {"kind": "weekly_all", "percent": 12}]})", {}, 12},
      {R"({"limits": [{"kind": "Weekly_All", "percent": 50}, 7, null, {"percent": 3}]})", {}, {}},
      {R"({"limits": {"kind": "weekly_all", "percent": 12}})", {}, {}},
      {R"({"limits": [{"kind": "weekly_all"}, {"kind": "weekly_all", "percent": 12}]})", {}, {}},
      // The weekly limit's percentage is "percent", the five-hour one's "utilization".
      {R"({"five_hour": {"percent": 10}, "limits": [{"kind": "weekly_all", "utilization": 20}]})", {}, {}},
      {R"({"five_hour": [{"utilization": 10}]})", {}, {}},
      {R"({"five_hour": {"utilization": 10}, "seven_day": {"utilization": 20}})", 10, {}},
      {R"([{"five_hour": {"utilization": 10}}])", {}, {}},
      {R"("five_hour")", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    UsageReading got = parse_text(c.answer, 5);
    EXPECT_EQ(got.session_pct, c.session);
    EXPECT_EQ(got.weekly_pct, c.weekly);
    // The fetch time comes from the caller, so it has to survive even an answer whose top level is
    // an array or a string.
    EXPECT_EQ(got.fetched_at, 5u);
  }
}

TEST(UsageParse, ResetTimes) {
  struct Case {
    const char* value;  // JSON
    std::optional<uint64_t> at;
  };
  // The offset is subtracted to reach UTC: 17:00:00-07:30 is 27000 seconds after 17:00:00Z, so
  // 1749920400 becomes 1749947400. Fractions are cut, not rounded. Second 60 counts as 59, which
  // makes 23:59:60 at the end of 2016 one second less than 1483228800. Times before 1970 give
  // nothing, including 00:00:00+00:01, which falls at -60 and would wrap in an unsigned result.
  const Case cases[] = {
      {R"("1970-01-01T00:10:00+00:10")", 0},
      {R"("1970-01-01T00:00:10.999Z")", 10},
      {R"("1970-01-01T00:00:10.999999999999Z")", 10},
      {R"("2025-06-14T17:00:00-07:30")", 1749947400},
      {R"("2025-06-14t17:00:00z")", 1749920400},
      {R"("2025-06-14 17:00:00Z")", 1749920400},
      {R"("2024-02-29T00:00:00+23:59")", 1709078460},
      {R"("2016-12-31T23:59:60Z")", 1483228799},
      {R"("1969-12-31T23:59:59Z")", std::nullopt},
      {R"("1969-12-31T23:59:59.9Z")", std::nullopt},
      {R"("1970-01-01T00:00:00+00:01")", std::nullopt},
      {"1749920400", std::nullopt},
      {"null", std::nullopt},
      {R"("soon")", std::nullopt},
      {R"("")", std::nullopt},
      // ISO 8601 forms that are not RFC 3339.
      {R"("2025-06-14T17:00:00")", std::nullopt},
      {R"("2025-06-14")", std::nullopt},
      {R"("2025-W24-6T17:00:00Z")", std::nullopt},
      {R"("2025-165T17:00:00Z")", std::nullopt},
      {R"("20250614T170000Z")", std::nullopt},
      {R"("2025-06-14T17:00Z")", std::nullopt},
      {R"("2025-06-14T17:00:00+0200")", std::nullopt},
      {R"("2025-06-14T17:00:00+02")", std::nullopt},
      {R"("2025-06-14T17:00:00.Z")", std::nullopt},
      {R"("2025-06-14T17:00:00,5Z")", std::nullopt},
      {R"(" 2025-06-14T17:00:00Z")", std::nullopt},
      {R"("2025-06-14T17:00:00Z ")", std::nullopt},
      // Fields out of range.
      {R"("2025-02-29T00:00:00Z")", std::nullopt},
      {R"("2025-13-01T00:00:00Z")", std::nullopt},
      {R"("2025-06-14T24:00:00Z")", std::nullopt},
      {R"("2025-06-14T17:60:00Z")", std::nullopt},
      {R"("2025-06-14T17:00:61Z")", std::nullopt},
      {R"("2025-06-14T17:00:00+24:00")", std::nullopt},
      {R"("2025-06-14T17:00:00+02:60")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(five_hour_reset(c.value), c.at);
    std::string weekly = std::string(R"({"limits": [{"kind": "weekly_all", "resets_at": )") + c.value + "}]}";
    EXPECT_EQ(parse_text(weekly.c_str()).weekly_resets_at, c.at);
  }
}

TEST(UsageClaudeJson, CachedCopy) {
  EXPECT_EQ(reading_from_claude_json(fixture("claude.json")),
            (UsageReading{.session_pct = 12,
                          .weekly_pct = 89,
                          .session_resets_at = 1749924000,
                          .weekly_resets_at = 1750435200,
                          .fetched_at = 1749904267}));
}

TEST(UsageClaudeJson, Cases) {
  struct Case {
    const char* text;
    UsageReading reading;
  };
  // Milliseconds are divided by 1000 and cut: 999 gives 0 and 1749904267999.9 gives 1749904267,
  // while 1e300 saturates. A value of 0 or below means no fetch time, so 0 ms and 999 ms differ:
  // one is empty, the other is second 0. The fetch time and the percentages are read
  // independently, so either can be present without the other. Text that doesn't parse gives an
  // empty reading, not an error.
  const Case cases[] = {
      {"{}", {}},
      {"", {}},
      {"not json", {}},
      {R"({"cachedUsageUtilization": {"fetchedAtMs": 5000, "utilization": {}})", {}},  // truncated
      {"[1, 2]", {}},
      {R"({"numStartups": 3})", {}},
      {R"({"cachedUsageUtilization": {"fetchedAtMs": 999}})", {.fetched_at = 0}},
      {R"({"cachedUsageUtilization": {"fetchedAtMs": 1749904267999.9}})", {.fetched_at = 1749904267}},
      {R"({"cachedUsageUtilization": {"fetchedAtMs": 0}})", {}},
      {R"({"cachedUsageUtilization": {"fetchedAtMs": -5000}})", {}},
      {R"({"cachedUsageUtilization": {"fetchedAtMs": "5000"}})", {}},
      {R"({"cachedUsageUtilization": {"fetchedAtMs": 1e300}})", {.fetched_at = UINT64_MAX}},
      {R"({"cachedUsageUtilization": {"utilization": {"five_hour": {"utilization": 7}}}})", {.session_pct = 7}},
      {R"({"cachedUsageUtilization": {"fetchedAtMs": 2000, "utilization": null}})", {.fetched_at = 2}},
      {R"({"cachedUsageUtilization": null})", {}},
      {R"({"cachedUsageUtilization": 5})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reading_from_claude_json(c.text), c.reading);
  }
}

TEST(UsageClaudeJson, LargeDocument) {
  // The CLI tool keeps every project's history in the same file.
  Json doc = Json::parse(fixture("claude.json"));
  // A reference into doc, so the loop's entries end up in the document that is serialized below.
  Json& projects = doc["projects"];
  for (int i = 0; i < 4000; ++i)
    projects["/home/ada/src/p" + std::to_string(i)] = {
        {"history", Json::array({{{"display", std::string(300, 'x')}, {"pastedContents", Json::object()}}})},
        {"hasTrustDialogAccepted", i % 2 == 0}};
  std::string text = engine::json::compact(doc);
  // The 300-character strings alone make 4000 * 300 = 1,200,000 bytes. The assertion stops the
  // test if the generated text ever shrinks too far to count as large.
  ASSERT_GT(text.size(), 1'000'000u);
  EXPECT_EQ(reading_from_claude_json(text).weekly_pct, 89u);
}

namespace {

// Time is an argument of next_alerts, so a fixed value makes each boundary exact and keeps the
// tests independent of the clock.
constexpr uint64_t k_now = 1'750'000'000;

// The label follows from the key in the same way as in threshold() and reset() below; change all
// three together or the expected alerts no longer match.
AlertRow row(std::string key, UsageReading reading) {
  return AlertRow{key, "Label of " + key, reading};
}

// The reset lies 600 seconds ahead, so the window is still running and the percentage alone
// decides. The weekly fields stay empty.
UsageReading five_hour_at(uint32_t pct) {
  return UsageReading{.session_pct = pct, .session_resets_at = k_now + 600, .fetched_at = k_now};
}

Alert threshold(const std::string& key, Window window, uint32_t pct) {
  return Alert{key, "Label of " + key, Threshold{pct}, window};
}

Alert reset(const std::string& key, Window window) { return Alert{key, "Label of " + key, Reset{}, window}; }

// Keys of AlertMemory: each account has a separate flag per window, true once its usage is at or
// above the threshold.
const std::pair<std::string, Window> k_five{"cli:ada", Window::FiveHour};
const std::pair<std::string, Window> k_week{"cli:ada", Window::Weekly};

}  // namespace

TEST(UsageAlerts, FirstSightingThenCrossingAndReset) {
  struct Step {
    uint32_t pct;
    std::vector<Alert> alerts;
    bool flag;
  };
  // Alerts mark a change of the flag. 95 stores true quietly, 79 turns it false and announces a
  // reset, 80 turns it true again and announces the threshold, and 130 changes nothing. The reset
  // at 79 comes from the lower percentage, as the window's end is still ahead.
  const Step steps[] = {
      {95, {}, true},  // first sighting is quiet
      {95, {}, true},
      {79, {reset("cli:ada", Window::FiveHour)}, false},
      {80, {threshold("cli:ada", Window::FiveHour, 80)}, true},
      {130, {}, true},
  };
  AlertMemory memory;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    AlertRow rows[] = {row("cli:ada", five_hour_at(steps[i].pct))};
    AlertStep step = next_alerts(memory, rows, k_now);
    EXPECT_EQ(step.alerts, steps[i].alerts);
    // The weekly window has neither a percentage nor a reset time and is not over.
    EXPECT_EQ(step.memory, (AlertMemory{{k_five, steps[i].flag}}));
    // Without this hand-over each step would be a first sighting, and no alert would ever come.
    memory = step.memory;
  }
}

TEST(UsageAlerts, FirstSightingBelowThresholdStoresFalse) {
  // A weekly percentage of 0 is a known value, so it stores false; an absent one would store no
  // entry.
  AlertRow rows[] = {row("cli:ada", {.session_pct = 79, .weekly_pct = 0})};
  AlertStep step = next_alerts({}, rows, k_now);
  EXPECT_TRUE(step.alerts.empty());
  EXPECT_EQ(step.memory, (AlertMemory{{k_five, false}, {k_week, false}}));
}

TEST(UsageAlerts, WindowOver) {
  struct Case {
    const char* name;
    UsageReading reading;
    // Empty means the memory has no entry for the window, which is not the same as a stored false.
    std::optional<bool> previous;
    bool reset_alert;
    std::optional<bool> stored;
  };
  // A window is over once its reset time is at or before now, or, without a reset time, once the
  // reading is 18000 seconds old; 17999 is not enough. Being over outweighs the percentage: 95
  // still stores false, and a reset is announced only if the flag was true. A fetch time in the
  // future must not count as age, though k_now - (k_now + 100000) would wrap to a huge unsigned
  // number. With nothing known, the old flag is kept as it is.
  const Case cases[] = {
      {"reset time reached", {.session_pct = 95, .session_resets_at = k_now}, true, true, false},
      {"reset time passed", {.session_pct = 95, .session_resets_at = k_now - 1}, false, false, false},
      {"reset time ahead", {.session_pct = 95, .session_resets_at = k_now + 1}, true, false, true},
      // A known reset time wins over the reading's age.
      {"reset time ahead, old reading",
       {.session_pct = 95, .session_resets_at = k_now + 1, .fetched_at = k_now - 30000},
       true, false, true},
      {"age exactly 5 hours", {.session_pct = 95, .fetched_at = k_now - 18000}, true, true, false},
      {"age one second short", {.session_pct = 95, .fetched_at = k_now - 17999}, true, false, true},
      {"age exactly 5 hours, no percentage", {.fetched_at = k_now - 18000}, true, true, false},
      {"fetched in the future", {.session_pct = 95, .fetched_at = k_now + 100000}, true, false, true},
      {"fetched in the future, below", {.session_pct = 10, .fetched_at = k_now + 100000}, true, true, false},
      {"over at first sighting", {.session_pct = 95, .session_resets_at = k_now}, std::nullopt, false, std::nullopt},
      {"nothing known keeps true", {}, true, false, true},
      {"nothing known keeps false", {}, false, false, false},
      {"nothing known, first sighting", {}, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertMemory memory;
    if (c.previous) memory[k_five] = *c.previous;
    AlertRow rows[] = {row("cli:ada", c.reading)};
    AlertStep step = next_alerts(memory, rows, k_now);
    std::vector<Alert> expected;
    if (c.reset_alert) expected.push_back(reset("cli:ada", Window::FiveHour));
    EXPECT_EQ(step.alerts, expected);
    auto stored = step.memory.find(k_five);
    // A missing entry and a stored false have to be told apart here, since only the missing one
    // makes the next reading a first sighting.
    EXPECT_EQ(stored == step.memory.end() ? std::nullopt : std::optional<bool>(stored->second), c.stored);
  }
}

TEST(UsageAlerts, WeeklyWindowLength) {
  AlertMemory memory{{k_week, true}};
  // Seven days are 7 * 86400 = 604800 seconds. One second short of that, 90 is still above the
  // threshold and the flag is already true, so nothing is announced.
  AlertRow short_of[] = {row("cli:ada", {.weekly_pct = 90, .fetched_at = k_now - 604799})};
  EXPECT_TRUE(next_alerts(memory, short_of, k_now).alerts.empty());
  AlertRow over[] = {row("cli:ada", {.weekly_pct = 90, .fetched_at = k_now - 604800})};
  EXPECT_EQ(next_alerts(memory, over, k_now).alerts, std::vector<Alert>{reset("cli:ada", Window::Weekly)});
}

TEST(UsageAlerts, OverAtFirstSightingStaysAFirstSighting) {
  // The reading is 20000 seconds old, past the 18000 of the five-hour window. Storing false here
  // would turn the fresh 95 below into a threshold alert for usage that was already high.
  AlertRow over[] = {row("cli:ada", {.session_pct = 95, .fetched_at = k_now - 20000})};
  AlertStep first = next_alerts({}, over, k_now);
  EXPECT_TRUE(first.memory.empty());
  // A fresh reading at 95 is then a first sighting again: quiet.
  AlertRow fresh[] = {row("cli:ada", five_hour_at(95))};
  AlertStep second = next_alerts(first.memory, fresh, k_now);
  EXPECT_TRUE(second.alerts.empty());
  EXPECT_EQ(second.memory, (AlertMemory{{k_five, true}}));
}

TEST(UsageAlerts, AlertsComeInRowOrderFiveHourFirst) {
  AlertMemory memory{{{"desktop:work", Window::FiveHour}, false},
                     {{"desktop:work", Window::Weekly}, false},
                     {k_five, false},
                     {k_week, true}};
  UsageReading both_high{.session_pct = 81, .weekly_pct = 92, .fetched_at = k_now};
  UsageReading both_low{.session_pct = 85, .weekly_pct = 10, .fetched_at = k_now};
  // The rows run against alphabetical order, so alerts sorted by key would fail the test. Three
  // flags go from false to true, at 81, 92 and 85; the weekly flag of cli:ada goes from true to
  // false at 10, so thresholds and resets mix in one list.
  AlertRow rows[] = {row("desktop:work", both_high), row("cli:ada", both_low)};
  AlertStep step = next_alerts(memory, rows, k_now);
  EXPECT_EQ(step.alerts, (std::vector<Alert>{threshold("desktop:work", Window::FiveHour, 81),
                                             threshold("desktop:work", Window::Weekly, 92),
                                             threshold("cli:ada", Window::FiveHour, 85),
                                             reset("cli:ada", Window::Weekly)}));
}

TEST(UsageAlerts, RowThatLeavesIsForgottenAndTheGivenMemoryIsKept) {
  AlertRow both[] = {row("cli:ada", five_hour_at(50)), row("cli:bob", five_hour_at(50))};
  AlertMemory memory = next_alerts({}, both, k_now).memory;
  // A copy to compare with afterwards: next_alerts has to return a new memory and leave the one it
  // was given unchanged.
  const AlertMemory before = memory;

  AlertRow only_bob[] = {row("cli:bob", five_hour_at(50))};
  AlertStep without_ada = next_alerts(memory, only_bob, k_now);
  EXPECT_EQ(memory, before);
  EXPECT_EQ(without_ada.memory, (AlertMemory{{{"cli:bob", Window::FiveHour}, false}}));

  // Back at 90: a first sighting, so no threshold alert, while bob's crossing is announced.
  AlertRow back[] = {row("cli:ada", five_hour_at(90)), row("cli:bob", five_hour_at(90))};
  // Both accounts jump from 50 to 90, but ada's entry was dropped while her row was away. Only bob
  // still has a stored false to cross from.
  AlertStep step = next_alerts(without_ada.memory, back, k_now);
  EXPECT_EQ(step.alerts, std::vector<Alert>{threshold("cli:bob", Window::FiveHour, 90)});
  EXPECT_EQ(step.memory, (AlertMemory{{k_five, true}, {{"cli:bob", Window::FiveHour}, true}}));
}

TEST(UsageAlerts, NotificationTexts) {
  // The title is the label alone and the key appears in neither text. The window picks the wording
  // "weekly" or "5-hour", and the kind of alert picks the sentence around it.
  Alert weekly{"cli:ada", "Ada (Claude Code)", Threshold{92}, Window::Weekly};
  EXPECT_EQ(weekly.notification_text(),
            (std::pair<std::string, std::string>{"Ada (Claude Code)", "92% of the weekly limit used"}));
  Alert five{"desktop:work", "Work", Reset{}, Window::FiveHour};
  EXPECT_EQ(five.notification_text(), (std::pair<std::string, std::string>{"Work", "The 5-hour limit has reset"}));
  Alert five_threshold{"desktop:work", "Work", Threshold{80}, Window::FiveHour};
  EXPECT_EQ(five_threshold.notification_text().second, "80% of the 5-hour limit used");
  Alert weekly_reset{"desktop:work", "Work", Reset{}, Window::Weekly};
  EXPECT_EQ(weekly_reset.notification_text().second, "The weekly limit has reset");
}
