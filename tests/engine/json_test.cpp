#include "engine/common/json.h"
#include "engine/common/json_record.h"
#include "engine/common/json_tokens.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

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

// A record kept in a map member, with its field list beside it.
struct Download {
  std::string url;
};

constexpr auto k_download_fields =
    engine::json::fields("struct Download", engine::json::field("url", &Download::url));

constexpr const auto& fields_of(const Download*) { return k_download_fields; }

// A record's text, and what it is written back as once read.
struct RecordCase {
  const char* text;
  const char* written;  // nullptr: the read fails with `error`
  const char* error;
};

template <class Fields, size_t N>
void expect_records(const Fields& fields, const RecordCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = engine::json::read_record(Json::parse(c.text), fields);
    if (c.written) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(engine::json::compact(engine::json::write_record(*read, fields)), c.written);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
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
      {R"({"flag": "sk-ant-SECRET"})", "field `flag`: invalid type: string, expected a boolean"},
      {R"(["sk-ant-SECRET"])", "field `flag`: invalid type: string, expected a boolean"},
      {R"({"text": 5})", "field `text`: invalid type: integer, expected a string"},
      {R"({"maybe": 1.5})", "field `maybe`: invalid type: floating point, expected a boolean"},
      {R"({"maybe": {"token": "SECRET"}})", "field `maybe`: invalid type: map, expected a boolean"},
      {R"(7)", "invalid type: integer, expected struct Sample"},
      {R"("SECRET")", "invalid type: string, expected struct Sample"},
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

TEST(Json, RecordsAreReadAndWrittenThroughOneFieldList) {
  struct Entry {
    std::string id;
    bool shown = true;
    std::optional<uint16_t> port;
  };
  constexpr auto fields =
      engine::json::fields("struct Entry", engine::json::field("id", &Entry::id),
                           engine::json::field("shown", &Entry::shown, engine::json::Missing::Default),
                           engine::json::field("port", &Entry::port));
  const RecordCase cases[] = {
      {R"({"port": 80, "id": "a"})", R"({"id":"a","shown":true,"port":80})", nullptr},
      {R"(["a", false])", R"({"id":"a","shown":false,"port":null})", nullptr},
      {R"({"shown": false})", nullptr, "missing field `id`"},
      {R"({"id": "a", "shown": null})", nullptr, "field `shown`: invalid type: null, expected a boolean"},
      {R"({"id": 1, "port": "x"})", nullptr, "field `id`: invalid type: integer, expected a string"},
      {R"(["a", true, 1, 2])", nullptr, "invalid length 4, expected fewer elements in array"},
  };
  expect_records(fields, cases);
}

TEST(Json, MapFieldsHoldNamedTextsOrRecords) {
  struct Listing {
    std::map<std::string, std::string> names;
    std::map<std::string, Download> downloads;
  };
  constexpr auto fields =
      engine::json::fields("struct Listing", engine::json::field("names", &Listing::names),
                           engine::json::field("downloads", &Listing::downloads));
  const RecordCase cases[] = {
      {R"({})", R"({"names":{},"downloads":{}})", nullptr},
      {R"({"names": null, "downloads": null})", R"({"names":{},"downloads":{}})", nullptr},
      {R"({"names": {"b": "2", "a": "1"}, "downloads": {"x": {"url": "u"}}})",
       R"({"names":{"a":"1","b":"2"},"downloads":{"x":{"url":"u"}}})", nullptr},
      {R"({"names": {"a": 1}})", nullptr, "field `names`: invalid type: integer, expected a string"},
      {R"({"downloads": {"x": {}}})", nullptr, "missing field `url`"},
      {R"({"names": []})", nullptr, "field `names`: invalid type: sequence, expected a map"},
  };
  expect_records(fields, cases);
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

TEST(Json, ScalarErrorsNameTheKindNeverTheValue) {
  EXPECT_EQ(engine::json::as_u64(Json(0)).value(), 0u);
  EXPECT_EQ(engine::json::as_u64(Json(UINT64_MAX)).value(), UINT64_MAX);
  EXPECT_EQ(engine::json::as_u16(Json(65535)).value(), 65535u);
  enum class Kind { U64, U16, Bool, String };
  struct Case {
    const char* text;
    Kind kind;
    const char* error;
  };
  const Case cases[] = {
      {R"("sk-ant-api03-SECRET")", Kind::Bool, "invalid type: string, expected a boolean"},
      {R"("12345")", Kind::U64, "invalid type: string, expected u64"},
      {"-12345", Kind::U64, "invalid value: negative integer, expected u64"},
      {"12345.5", Kind::U64, "invalid type: floating point, expected u64"},
      {"123456", Kind::U16, "invalid value: integer, expected u16"},
      {"-12345", Kind::U16, "invalid value: negative integer, expected u16"},
      {"12345", Kind::String, "invalid type: integer, expected a string"},
      {"true", Kind::String, "invalid type: boolean, expected a string"},
      {"null", Kind::String, "invalid type: null, expected a string"},
      {R"(["SECRET"])", Kind::String, "invalid type: sequence, expected a string"},
      {R"({"SECRET":1})", Kind::Bool, "invalid type: map, expected a boolean"},
  };
  auto error_of = [](const auto& read) { return read ? std::string("(read)") : read.error(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json value = Json::parse(c.text);
    switch (c.kind) {
      case Kind::U64: EXPECT_EQ(error_of(engine::json::as_u64(value)), c.error); break;
      case Kind::U16: EXPECT_EQ(error_of(engine::json::as_u16(value)), c.error); break;
      case Kind::Bool: EXPECT_EQ(error_of(engine::json::as_bool(value)), c.error); break;
      case Kind::String: EXPECT_EQ(error_of(engine::json::as_string(value)), c.error); break;
    }
  }
}

namespace {

std::string nested(size_t depth, const char* open, const char* close, const char* inner = "0") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Every reader's verdict on one text: its error, or nothing when it was read.
std::vector<std::optional<std::string>> verdicts(std::string_view text) {
  auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error();
  };
  return {error_of(engine::json::parse_document(text)), error_of(engine::json::parse<engine::json::SortedJson>(text)),
          error_of(engine::json::parse_for_edit(text)),
          engine::json::parse(text) ? std::nullopt : std::optional<std::string>("refused"),
          engine::json::parse<engine::json::SortedJson>(text) ? std::nullopt : std::optional<std::string>("refused")};
}

}  // namespace

TEST(Json, NestingIsLimitedAndLargeTextsStayCheap) {
  // Texts the size of the ones that once took gigabytes or minutes; the readers must finish
  // them well within the test's time limit.
  std::string many_keys = "{";
  for (int i = 0; i < 200000; ++i) many_keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many_keys += "\"tray\":false}";
  struct Case {
    const char* label;
    std::string text;
    const char* error;  // of every reader; nullptr: all read it
  };
  const Case cases[] = {
      {"512 arrays", nested(512, "[", "]"), nullptr},
      {"513 arrays", nested(513, "[", "]"), "nested deeper than 512 levels"},
      {"512 objects", nested(511, R"({"a":)", "}", "{}"), nullptr},
      {"513 objects", nested(512, R"({"a":)", "}", "{}"), "nested deeper than 512 levels"},
      {"80 KB of arrays", nested(40000, "[", "]"), "nested deeper than 512 levels"},
      {"400 KB of open arrays", std::string(400000, '['), "nested deeper than 512 levels"},
      {"200,000 keys", many_keys, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& verdict : verdicts(c.text)) {
      if (!c.error) {
        EXPECT_EQ(verdict, std::nullopt);
      } else {
        ASSERT_TRUE(verdict.has_value());
        if (*verdict != "refused") {
          EXPECT_EQ(*verdict, c.error);
        }
      }
    }
  }
  auto keys = engine::json::parse_document(many_keys);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->value.size(), 200001u);
  EXPECT_EQ(keys->value.back(), false);
  EXPECT_EQ(keys->value.begin().key(), "k0");
}

TEST(Json, DuplicatesAreFoundAtAnyDepthAndInLargeObjects) {
  std::string large = "{";
  for (int i = 0; i < 100; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  large += R"("k7":"last"})";
  const std::string text = R"({"list":[{"x":1},{"y":1,"y":2}],"a/b":{"c~d":{"e":1,"e":2}},"big":)" + large +
                           R"(,"deep":)" + nested(300, R"({"n":)", "}", R"({"z":1,"z":2})") + "}";
  auto doc = engine::json::parse_document(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  struct Case {
    std::string pointer;
    std::optional<std::string> duplicate;
  };
  std::string deep = "/deep";
  for (int i = 0; i < 300; ++i) deep += "/n";
  const Case cases[] = {
      {"", std::nullopt},           {"/list", std::nullopt},       {"/list/0", std::nullopt},
      {"/list/1", "y"},             {"/a~1b/c~0d", "e"},           {"/a~1b", std::nullopt},
      {"/big", "k7"},               {deep, "z"},                   {deep + "/n", std::nullopt},
      {"/list/1/y", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    EXPECT_EQ(doc->duplicate_in(c.pointer), c.duplicate);
  }
  EXPECT_EQ(doc->value["big"]["k7"], "last");
  EXPECT_EQ(doc->value["big"].size(), 100u);
  // A member keeps what was found below it.
  EXPECT_EQ(doc->member("list").duplicate_in("/1"), "y");
  EXPECT_EQ(doc->member("a/b").duplicate_in("/c~0d"), "e");
  EXPECT_EQ(doc->member("big").duplicate_in(""), "k7");
  EXPECT_EQ(doc->member("list").duplicate_in(""), std::nullopt);
}

TEST(Json, ErrorsGiveThePositionAndNeverTheTextRead) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"token":"sk-SECRET)", "parse error at line 1, column 19: syntax error while parsing value - invalid "
                                "string: missing closing quote"},
      {"{\n\"token\": sk-SECRET}", "parse error at line 2, column 10: syntax error while parsing value - invalid "
                                   "literal"},
      {R"({"token": "SECRET"} SECRET)", "parse error at line 1, column 21: syntax error while parsing value - "
                                        "invalid literal; expected end of input"},
      {std::string(R"({"tray":false})") + '\0' + "SECRET", "parse error at line 1, column 15: NUL byte in the text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    for (const auto& verdict : verdicts(c.text)) {
      ASSERT_TRUE(verdict.has_value());
      if (*verdict == "refused") continue;
      EXPECT_EQ(*verdict, c.error);
      EXPECT_EQ(verdict->find("SECRET"), std::string::npos);
    }
  }
  // A number beyond a double's range is refused by the readers of the system's own files. The
  // reader of outside files keeps it, and what it refuses after one is placed as in the text.
  const std::string oversized = R"({"n": 1e999999, "token": "SECRET"})";
  const std::string oversized_then_broken = "{\"n\": [-1e999999,\n 1e999999, SECRET]}";
  for (const auto& verdict : verdicts(oversized)) {
    if (verdict == std::optional<std::string>("refused")) continue;
    if (verdict == std::nullopt) continue;  // the reader of outside files
    EXPECT_EQ(*verdict, "parse error at line 1, column 14: number overflow");
  }
  EXPECT_EQ(engine::json::pretty(engine::json::parse_for_edit(oversized).value()),
            "{\n  \"n\": 1e999999,\n  \"token\": \"SECRET\"\n}");
  EXPECT_EQ(engine::json::parse_for_edit(oversized_then_broken).error(),
            "parse error at line 2, column 12: syntax error while parsing value - invalid literal");
  for (auto strict : {engine::json::parse<engine::json::SortedJson>(oversized),
                      engine::json::parse<engine::json::SortedJson>(oversized_then_broken)})
    EXPECT_TRUE(strict.error().ends_with("number overflow")) << strict.error();

  // The strict reader also refuses what an editor may put first; the lenient ones read past it,
  // and so does the reader of outside files, which does not write it back.
  const std::string marked = "\xEF\xBB\xBF{\"a\":1}";
  EXPECT_EQ(engine::json::parse_document(marked).error(),
            "parse error at line 1, column 1: byte-order mark before the value");
  EXPECT_TRUE(engine::json::parse<engine::json::SortedJson>(marked).has_value());
  EXPECT_EQ(engine::json::pretty(engine::json::parse_for_edit(marked).value()), "{\n  \"a\": 1\n}");
}

namespace {

// Every "{}" of the pattern replaced by the same text.
std::string with_each(std::string pattern, std::string_view text) {
  for (size_t at; (at = pattern.find("{}")) != std::string::npos;) pattern.replace(at, 2, text);
  return pattern;
}

}  // namespace

TEST(Json, EditedFilesKeepEveryNumberAsWritten) {
  const char* numbers[] = {
      "123456789012345678901234567890", "-9223372036854775809", "3.141592653589793238462643", "2.50", "-0", "-0.0",
      "1E2", "1e-400", "1.5e+300", "0", "18446744073709551615", "-9223372036854775808", "18446744073709551616",
      // Beyond a double's range.
      "1e400", "-1e400", "0.1e999999999999999999", "1E+309",
  };
  for (const char* n : numbers) {
    SCOPED_TRACE(n);
    auto doc = engine::json::parse_for_edit(with_each(R"({"z": [{}, {"deep": [[{}]]}], "a": {}})", n));
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(engine::json::pretty(*doc),
              with_each("{\n  \"a\": {},\n  \"z\": [\n    {},\n    {\n      \"deep\": [\n        [\n          {}\n"
                        "        ]\n      ]\n    }\n  ]\n}",
                        n));
  }
  // Numbers beyond a double's range among others, and one in a string: each keeps its own text
  // wherever the sorted keys put it.
  const std::string many = std::string(R"({"z": 1e400, "y": [2.5, -1e400, 7, 0.1e999999999999999999, "1e400"], )") +
                           R"("x": {"b": -0.0, "a": 1.0e309}, "w": )" + std::string(320, '9') + ".5}";
  auto mixed = engine::json::parse_for_edit(many);
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  EXPECT_EQ(engine::json::pretty(*mixed),
            "{\n  \"w\": " + std::string(320, '9') +
                ".5,\n  \"x\": {\n    \"a\": 1.0e309,\n    \"b\": -0.0\n  },\n  \"y\": [\n    2.5,\n    -1e400,\n"
                "    7,\n    0.1e999999999999999999,\n    \"1e400\"\n  ],\n  \"z\": 1e400\n}");

  // A kept number reads as its text; a value set in code is written as the library writes it.
  auto doc = engine::json::parse_for_edit(R"({"kept": 2.50, "small": 7})").value();
  EXPECT_EQ(engine::json::number_text(doc["kept"]), "2.50");
  EXPECT_EQ(engine::json::number_text(doc["small"]), std::nullopt);
  EXPECT_EQ(doc["small"], 7);
  doc["set"] = 2.5;
  EXPECT_EQ(engine::json::pretty(doc), "{\n  \"kept\": 2.50,\n  \"set\": 2.5,\n  \"small\": 7\n}");
}

TEST(Json, EditedFilesAreLaidOutAsTheLibraryLaysThemOut) {
  // Everything but kept numbers: escapes, text beyond ASCII, empty and nested containers, and
  // keys that need escapes themselves.
  const std::string text = R"({"s": "quote \" back \\ tab \t nl \n ctl \u0001 del \u007f \u00e9 \ud83d\ude00",)"
                           R"( "e": {}, "l": [], "n": null, "b": [true, false, [[], {}]],)"
                           R"( "k\"ey\n": {"x": {"y": [1, -2, 18446744073709551615]}}, "": ""})";
  auto doc = engine::json::parse_for_edit(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(engine::json::pretty(*doc), engine::json::SortedJson::parse(text).dump(2));
  // A text set in code that is not UTF-8 gets the replacement character, as from the library.
  engine::json::SortedJson set = {{"bad", std::string("a\xff")}};
  EXPECT_EQ(engine::json::pretty(set), set.dump(2, ' ', false, engine::json::SortedJson::error_handler_t::replace));
}

TEST(Json, AUsersFileDropsAByteOrderMarkAndKeepsEveryNumberAsWritten) {
  const std::string text = R"({"huge": 1e400, "price": 2.50, "count": 7, "b": {"x": 1, "x": 2}})";
  for (const std::string& mark : {std::string(), std::string("\xEF\xBB\xBF")}) {
    SCOPED_TRACE(mark.empty() ? "no mark" : "a byte-order mark");
    EXPECT_FALSE(engine::json::parse_document(mark + text).has_value());
    auto doc = engine::json::parse_document(mark + text, engine::json::Origin::User);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(engine::json::number_text(doc->value["huge"]), "1e400");
    EXPECT_EQ(engine::json::number_text(doc->value["price"]), "2.50");
    EXPECT_EQ(doc->value["count"], 7);
    EXPECT_EQ(doc->duplicate_in("/b"), "x");
    // Kept as its text, a number is still named by its kind in a reader's error.
    EXPECT_EQ(engine::json::as_u64(doc->value["huge"]).error(), "invalid type: floating point, expected u64");
    // The system's own order of keys, with every kept number written back as it was.
    EXPECT_EQ(engine::json::pretty(doc->value),
              "{\n  \"huge\": 1e400,\n  \"price\": 2.50,\n  \"count\": 7,\n  \"b\": {\n    \"x\": 2\n  }\n}");
  }
}

TEST(Json, AValueKeptWholeIsWrittenBackByteForByte) {
  Json list = Json::array();
  list.push_back(engine::json::verbatim("{\"id\":\"a\",  \"id\":\"b\"}"));
  list.push_back(Json{{"id", "c"}});
  EXPECT_EQ(engine::json::pretty(Json{{"work", list}}),
            "{\n  \"work\": [\n    {\"id\":\"a\",  \"id\":\"b\"},\n    {\n      \"id\": \"c\"\n    }\n  ]\n}");
  // Everything else is laid out as the library lays it out.
  const Json plain = Json::parse(R"({"z": [[], {}, 1.5, -2, "t\u00e9xt\n"], "a": {"b": null, "c": [true]}})");
  EXPECT_EQ(engine::json::pretty(plain), plain.dump(2));
}

TEST(JsonTokens, ElementsAreFoundWhereTheyStandAndAKeyGivenTwiceComesTwice) {
  const std::string text = R"(  { "a" : [1, {"x": "]}"}] , "k\"ey": "v",  "a": 2e400 } )";
  auto found = engine::json_tokens::elements(text, 2);
  ASSERT_TRUE(found.has_value());
  const auto& members = *found;
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(text.substr(members[0].begin, members[0].end - members[0].begin), R"([1, {"x": "]}"}])");
  EXPECT_EQ(members[1].key, "k\"ey");
  EXPECT_EQ(text.substr(members[1].start, members[1].end - members[1].start), R"("k\"ey": "v")");
  EXPECT_EQ(members[2].key, "a");
  EXPECT_EQ(text.substr(members[2].begin, members[2].end - members[2].begin), "2e400");
  auto inner = engine::json_tokens::elements(text, members[0].begin).value();
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(text.substr(inner[0].begin, inner[0].end - inner[0].begin), "1");
  EXPECT_EQ(text.substr(inner[1].begin, inner[1].end - inner[1].begin), R"({"x": "]}"})");
  EXPECT_EQ(engine::json_tokens::elements(" [ ] ", 1).value().size(), 0u);
  // What is no container, or no container whose elements lead to its closing bracket.
  for (const char* wrong : {"7", "[1 2]", "[1,", "[1,]", "{\"a\" 1}", "{1:2}"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(engine::json_tokens::elements(wrong, 0).has_value());
  }
}
