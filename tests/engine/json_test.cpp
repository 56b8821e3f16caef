#include "engine/common/json.h"

#include <gtest/gtest.h>

using engine::json::Json;

namespace {

struct Sample {
  bool flag = true;
  std::optional<bool> maybe;
  std::optional<std::string> text;
};

engine::Result<Sample> read_sample(const engine::json::Document& doc, std::string_view pointer = "") {
  const Json& value = pointer.empty() ? doc.value : doc.value.at(Json::json_pointer(std::string(pointer)));
  auto reader = TRY(engine::json::RecordReader::open(value, "struct Sample", 3, doc.duplicate_in(pointer)));
  Sample s;
  s.flag = TRY(reader.boolean("flag", true));
  s.maybe = TRY(reader.optional_boolean("maybe"));
  s.text = TRY(reader.optional_string("text"));
  return s;
}

}  // namespace

TEST(Json, FilesArePrettyWithoutFinalLineFeedAndRepliesCompact) {
  Json v = {{"b", 1}, {"a", {1, 2}}};
  EXPECT_EQ(engine::json::pretty(v), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(engine::json::compact(v), R"({"b":1,"a":[1,2]})");
  engine::json::SortedJson sorted = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(engine::json::compact(sorted), R"({"a":2,"b":1})");
}

TEST(Json, RecordReaderCases) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: read succeeds
  };
  const Case cases[] = {
      {R"({"flag": false, "other": [1]})", nullptr},
      {R"([false, null, "x"])", nullptr},
      {R"([])", nullptr},
      {R"({"flag": true, "flag": false})", "duplicate field `flag`"},
      {R"({"flag": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"text": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"maybe": 1.5})", "invalid type: floating point `1.5`, expected a boolean"},
      {R"(7)", "invalid type: integer `7`, expected struct Sample"},
      {R"([true, null, null, 1])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = engine::json::parse_document(c.text);
    ASSERT_TRUE(doc.has_value());
    auto got = read_sample(*doc);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error();
    }
  }
}

TEST(Json, DocumentRejectsTrailingTextAndFindsNestedDuplicates) {
  EXPECT_FALSE(engine::json::parse_document(R"({"flag": true} x)").has_value());
  EXPECT_FALSE(engine::json::parse_document("").has_value());
  auto doc = engine::json::parse_document(R"({"a": 1, "prefs": {"flag": true, "flag": false}, "a": 2})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->value["a"], 2);  // outside a record the last value wins
  EXPECT_EQ(doc->duplicate_in("/prefs"), "flag");
  EXPECT_EQ(doc->duplicate_in(""), "a");
  auto nested = read_sample(*doc, "/prefs");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), "duplicate field `flag`");
}

TEST(Json, IntegerReadingNamesNegativeValuesAndWrongTypes) {
  EXPECT_EQ(engine::json::as_u64(Json(0)).value(), 0u);
  EXPECT_EQ(engine::json::as_u64(Json(UINT64_MAX)).value(), UINT64_MAX);
  EXPECT_EQ(engine::json::as_u64(Json(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(engine::json::as_u64(Json(1.5)).error(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(engine::json::as_u64(Json("3")).error(), "invalid type: string \"3\", expected u64");
  EXPECT_EQ(engine::json::as_u16(Json(65536)).error(), "invalid value: integer `65536`, expected u16");
}

TEST(Json, FloatsAreDescribedInFullWithADecimal) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"-0.25", "floating point `-0.25`"},
      {"1e2", "floating point `100.0`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"1712345678.25", "floating point `1712345678.25`"},
  };
  for (const auto& [text, described] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(engine::json::describe(engine::json::parse(text).value()), described);
  }
}
