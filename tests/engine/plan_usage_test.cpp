#include "engine/plan_usage.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <compare>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/common/json.h"
#include "engine/platform.h"
#include "open_counter.h"
#include "sandbox.h"

namespace json = engine::json;
namespace stdfs = std::filesystem;
using engine::plan_usage::reading_of;
using engine::usage::UsageReading;
using support::OpenCounter;
using support::Sandbox;
using support::SandboxTest;

namespace {

// ---- The reference: the reading as the general JSON reader's event parser gives it ----

class NewestSample {
 public:
  struct Candidate {
    bool is_object = false;
    json::Json t;
    bool usage_is_object = false;
    json::Json fh;
    json::Json sd;
  };

  const Candidate* chosen() const { return m_samples_is_array && m_best ? &*m_best : nullptr; }

  bool null() { return scalar(json::Json()); }
  bool boolean(bool) { return scalar(json::Json()); }
  bool number_integer(json::Json::number_integer_t v) { return scalar(json::Json(v)); }
  bool number_unsigned(json::Json::number_unsigned_t v) { return scalar(json::Json(v)); }
  bool number_float(json::Json::number_float_t v, const std::string&) { return scalar(json::Json(v)); }
  bool string(std::string&) { return scalar(json::Json()); }
  bool binary(json::Json::binary_t&) { return scalar(json::Json()); }
  bool start_object(std::size_t) { return open(Shape::Object); }
  bool start_array(std::size_t) { return open(Shape::Array); }
  bool end_object() {
    if (m_frames.back() == Frame::Sample) consider(m_current);
    m_frames.pop_back();
    return true;
  }
  bool end_array() {
    m_frames.pop_back();
    return true;
  }
  bool key(std::string& k) {
    switch (m_frames.back()) {
      case Frame::Top: m_slot = k == "samples" ? Slot::Samples : Slot::None; break;
      case Frame::Sample: m_slot = k == "t" ? Slot::T : k == "u" ? Slot::U : Slot::None; break;
      case Frame::Usage: m_slot = k == "fh" ? Slot::Fh : k == "sd" ? Slot::Sd : Slot::None; break;
      default: m_slot = Slot::None;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Frame { Top, Samples, Sample, Usage, Skip };
  enum class Slot { None, Samples, T, U, Fh, Sd };
  enum class Shape { Scalar, Object, Array };

  static double key_of(const Candidate& c) {
    return c.is_object && c.t.is_number() ? c.t.get<double>() : std::numeric_limits<double>::lowest();
  }

  void consider(const Candidate& c) {
    if (!m_best || std::strong_order(key_of(*m_best), key_of(c)) <= 0) m_best = c;
  }

  bool open(Shape shape) {
    const bool object = shape == Shape::Object;
    if (m_frames.empty()) {
      if (!object) return false;
      m_frames.push_back(Frame::Top);
      return true;
    }
    Frame next = Frame::Skip;
    switch (m_frames.back()) {
      case Frame::Top:
        if (m_slot == Slot::Samples) {
          m_samples_is_array = shape == Shape::Array;
          m_best.reset();
          if (m_samples_is_array) next = Frame::Samples;
        }
        break;
      case Frame::Samples:
        m_current = Candidate{.is_object = object};
        if (object) next = Frame::Sample;
        else consider(m_current);
        break;
      case Frame::Sample:
        if (m_slot == Slot::T) {
          m_current.t = json::Json();
        } else if (m_slot == Slot::U) {
          m_current.usage_is_object = object;
          m_current.fh = json::Json();
          m_current.sd = json::Json();
          if (object) next = Frame::Usage;
        }
        break;
      case Frame::Usage:
        if (m_slot == Slot::Fh) m_current.fh = json::Json();
        else if (m_slot == Slot::Sd) m_current.sd = json::Json();
        break;
      case Frame::Skip: break;
    }
    m_slot = Slot::None;
    if (shape != Shape::Scalar) m_frames.push_back(next);
    return true;
  }

  bool scalar(json::Json value) {
    if (m_frames.empty()) return false;
    const Slot slot = m_slot;
    if (!open(Shape::Scalar)) return false;
    if (!value.is_number()) return true;
    if (m_frames.back() == Frame::Sample && slot == Slot::T) m_current.t = std::move(value);
    else if (m_frames.back() == Frame::Usage && slot == Slot::Fh) m_current.fh = std::move(value);
    else if (m_frames.back() == Frame::Usage && slot == Slot::Sd) m_current.sd = std::move(value);
    return true;
  }

  std::vector<Frame> m_frames;
  Slot m_slot = Slot::None;
  bool m_samples_is_array = false;
  Candidate m_current;
  std::optional<Candidate> m_best;
};

UsageReading reference_reading(const std::string& bytes) {
  UsageReading reading;
  NewestSample finder;
  if (!json::Json::sax_parse(bytes.begin(), bytes.end(), &finder, nlohmann::detail::input_format_t::json, true))
    return reading;
  const NewestSample::Candidate* best = finder.chosen();
  if (!best || !best->is_object) return reading;
  if (best->usage_is_object) {
    reading.session_pct = engine::usage::percentage(&best->fh);
    reading.weekly_pct = engine::usage::percentage(&best->sd);
  }
  reading.fetched_at = engine::plan_usage::sample_secs(best->t);
  return reading;
}

std::string describe(const UsageReading& r) { return json::compact(engine::usage::to_json(r)); }

// Checks the scanner against the reference on one text.
::testing::AssertionResult same_reading(const std::string& text) {
  UsageReading expected = reference_reading(text);
  UsageReading got = reading_of(text);
  if (got == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "scanner " << describe(got) << ", reference " << describe(expected)
                                       << " for " << ::testing::PrintToString(text.substr(0, 300));
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string fixture() { return Sandbox::read(stdfs::path(LUMIVARA_FIXTURES) / "platform" / "plan-usage-history.json"); }

const std::string k_part_example =
    R"({"samples":[{"t":1000,"u":{"fh":1,"sd":1}},{"t":3000,"u":{"fh":42.5,"sd":7}},{"t":3000,"u":{"fh":50}}]})";
// The shape Claude Desktop writes, compact.
const std::string k_compact =
    R"({"version":1,"samples":[{"t":1700000001000,"u":{"fh":12.5,"sd":40}},{"t":1700000090000,"u":{"fh":0.0,"sd":41}},)"
    R"({"t":1700000050000,"u":{"fh":99.900000,"sd":-3}},{"t":1700000090000,"u":{"fh":7,"sd":0}}]})";

}  // namespace

TEST(PlanUsageScanner, AgreesWithTheReferenceOnATableOfHistories) {
  const std::string fix = fixture();
  const std::string nul(1, '\0');
  const std::string histories[] = {
      // empty and truncated
      "", " \n\t\r ", "{", "{}", "[]", "null", "12", "\"x\"", fix.substr(0, fix.size() / 2), fix.substr(0, fix.size() - 1),
      k_compact.substr(0, 60), R"({"samples":[{"t":1000,"u":{"fh":1}})", R"({"samples":[{"t":1000,"u":{"fh":1}}])",
      // the examples of the reading rules and the fixture
      k_part_example, fix, k_compact,
      R"({"samples":[{"t":1,"u":{"fh":100.7,"sd":-4}}]})", R"({"samples":[{"t":5000,"u":{"fh":"12","sd":true}}]})",
      R"({"samples":[{"t":0,"u":{"fh":10,"sd":20}}]})", R"({"samples":[{"t":-5000,"u":{"fh":10}}]})",
      R"({"samples":[{"t":2500,"u":{"fh":2.5,"sd":0.5}}]})", R"({"samples":[{"t":1999.9,"u":{}}]})",
      // duplicated keys: the last one counts
      R"({"samples":[{"t":9000,"u":{"fh":9}}],"samples":[{"t":1000,"u":{"fh":1}}]})",
      R"({"samples":[{"t":9000,"u":{"fh":9}}],"samples":5})", R"({"samples":[{"t":9000}],"samples":{"t":1}})",
      R"({"samples":[{"t":9000,"u":{"fh":9}},{"t":1,"t":8000,"u":{"fh":8}}]})",
      R"({"samples":[{"t":9000,"t":"x","u":{"fh":9}},{"t":1000,"u":{"fh":1}}]})",
      R"({"samples":[{"t":9000,"t":[1],"u":{"fh":9}},{"t":1000,"u":{"fh":1}}]})",
      R"({"samples":[{"t":5000,"u":{"fh":9,"sd":4},"u":{"sd":3}}]})", R"({"samples":[{"t":5000,"u":{"fh":9},"u":null}]})",
      R"({"samples":[{"t":5000,"u":{"fh":9,"fh":"x","sd":1,"sd":2}}]})",
      R"({"samples":[{"t":5000,"u":{"fh":9,"fh":{"a":1},"sd":1,"sd":[2]}}]})",
      // huge and odd numbers
      R"({"samples":[{"t":1e30,"u":{"fh":1e20,"sd":99999999999}}]})", R"({"samples":[{"t":1e308,"u":{"fh":1}}]})",
      R"({"samples":[{"t":1e309,"u":{"fh":1}}]})", R"({"samples":[{"t":-1e309}]})", R"({"x":1e400,"samples":[{"t":1}]})",
      R"({"samples":[{"t":1}],"x":[-2E+999]})", R"({"samples":[{"t":1e-400,"u":{"fh":1e-320}}]})",
      R"({"samples":[{"t":18446744073709551615,"u":{"fh":18446744073709551615}}]})",
      R"({"samples":[{"t":18446744073709551616,"u":{"fh":18446744073709551616}}]})",
      R"({"samples":[{"t":-9223372036854775808,"u":{"fh":-9223372036854775808}}]})",
      R"({"samples":[{"t":-9223372036854775809,"u":{"sd":-9223372036854775809}}]})",
      R"({"samples":[{"t":9007199254740993,"u":{"fh":4294967295.5,"sd":4294967294.5}}]})",
      R"({"samples":[{"t":1000,"u":{"fh":4294967296,"sd":-0.5}}]})", R"({"samples":[{"t":-0,"u":{"fh":-0,"sd":-0.0}}]})",
      "{\"samples\":[{\"t\":" + repeat("9", 308) + "}]}", "{\"samples\":[{\"t\":" + repeat("9", 309) + "}]}",
      "{\"samples\":[{\"t\":17976931348623157" + repeat("0", 292) + "}]}",
      "{\"samples\":[{\"t\":0." + repeat("0", 400) + "1e400}]}", R"({"samples":[{"t":1.7976931348623157e308}]})",
      R"({"samples":[{"t":1.7976931348623159e308}]})", R"({"samples":[{"t":123456789012345678901234567890}]})",
      R"({"samples":[{"t":1717171717123.999,"u":{"fh":0.49999999999999994}}]})",
      // out-of-order samples, equal keys, signed zeros and the lowest double
      R"({"samples":[{"t":9000,"u":{"fh":9}},{"t":3000,"u":{"fh":3}}]})",
      R"({"samples":[{"t":3,"u":{"fh":3}},{"t":1,"u":{"fh":1}},{"t":3,"u":{"fh":4}},{"t":2,"u":{"fh":2}}]})",
      R"({"samples":[{"t":3.0,"u":{"fh":3}},{"t":3,"u":{"fh":4}},{"t":3e0,"u":{"fh":5}},{"t":2.99999}]})",
      R"({"samples":[{"t":-0.0,"u":{"fh":1}},{"t":0,"u":{"fh":2}}]})", R"({"samples":[{"t":0,"u":{"fh":1}},{"t":-0.0,"u":{"fh":2}}]})",
      R"({"samples":[{"t":-1.7976931348623157e308,"u":{"fh":1}},{"u":{"fh":2}}]})",
      R"({"samples":[{"u":{"fh":2}},{"t":-1.7976931348623157e308,"u":{"fh":1}}]})",
      R"({"samples":[{"t":"9","u":{"fh":1}},{"u":{"fh":2}}]})", R"({"samples":[{"t":-1e300,"u":{"fh":1}},{"u":{"fh":2}}]})",
      // elements that are not objects
      R"({"samples":[{"u":{"fh":1}},7]})", R"({"samples":[7,{"u":{"fh":1}}]})", R"({"samples":[[{"t":5}],null,"s",true]})",
      R"({"samples":[{"t":5,"u":{"fh":1}},[{"t":9}]]})", R"({"samples":[{}]})", R"({"samples":[{"t":4000,"u":[50]}]})",
      // look-alikes elsewhere in the document
      R"({"meta":{"samples":[{"t":9e15}]},"samples":[{"t":4000,"x":{"t":9e15,"u":{"fh":99}},)"
      R"("u":{"fh":4,"deep":{"fh":99,"sd":99}}},[{"t":9e15}]]})",
      R"({"samples":[{"t":1,"u":{"fh":1,"u":{"fh":5},"samples":[]}}],"u":{"fh":7}})",
      // white space, byte order marks and NUL bytes
      "{ \"samples\" : [ { \"t\" : 1000 , \"u\" : { \"fh\" : 3 , \"sd\" : 4 } } ] }\r\n",
      "\t{\"samples\":\n[{\"t\":\n1000,\"u\":{\"fh\":3}}]}\n\n", "\xEF\xBB\xBF{\"samples\":[{\"t\":1000,\"u\":{\"fh\":3}}]}",
      "\xEF\xBB\xBF \n{\"samples\":[{\"t\":1}]}", "\xEF\xBB{\"samples\":[{\"t\":1}]}", " \xEF\xBB\xBF{\"samples\":[{\"t\":1}]}",
      R"({"samples":[{"t":1000,"u":{"fh":3}}]})" + nul + "garbage", R"({"samples":[{"t":1000,"u":{"fh":3}}]} )" "\n" + nul + nul,
      R"({"samples":[{"t":1000,"u":{"fh":3}})" + nul + "]}", R"({"samples":[{"t":1)" + nul + "}]}",
      R"({"samples":[{"t":1,"x":"a)" + nul + R"(b"}]})", nul + "{}",
      // escapes and UTF-8 in keys and strings
      R"({"sampl\u0065s":[{"\u0074":7000,"\u0075":{"f\u0068":8,"s\u0064":9}}]})",
      R"({"samples":[{"t":7000,"u":{"fh":8}}],"sample\u0073":[]})", R"({"samples\u0000":[{"t":1}]})",
      R"({"x":"\"\\\/\b\f\n\r\t","samples":[{"t":1}]})", R"({"x":"\uD83D\uDE00","samples":[{"t":1}]})",
      R"({"x":"\uD800","samples":[{"t":1}]})", R"({"x":"\uDC00","samples":[{"t":1}]})", R"({"x":"\uDC00\uD800","samples":[{"t":1}]})",
      R"({"x":"\uD800\u0041","samples":[{"t":1}]})", R"({"x":"\u12G4","samples":[{"t":1}]})",
      R"({"x":"\x","samples":[{"t":1}]})", R"({"x":"\u00","samples":[{"t":1}]})",
      "{\"x\":\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80 \x7F\",\"samples\":[{\"t\":1}]}",
      "{\"x\":\"\xC0\x80\",\"samples\":[{\"t\":1}]}", "{\"x\":\"\xED\xA0\x80\",\"samples\":[{\"t\":1}]}",
      "{\"x\":\"\xF4\x90\x80\x80\",\"samples\":[{\"t\":1}]}", "{\"x\":\"\xE2\x9C\",\"samples\":[{\"t\":1}]}",
      "{\"x\":\"\x80\",\"samples\":[{\"t\":1}]}", "{\"x\":\"\xFF\",\"samples\":[{\"t\":1}]}",
      "{\"x\":\"a\tb\",\"samples\":[{\"t\":1}]}", "{\"x\":\"" + repeat("long text without specials ", 20) + "\",\"samples\":[{\"t\":1}]}",
      "{\"sa\xC3\xA9mples\":[],\"samples\":[{\"t\":1}]}",
      // grammar errors
      R"({"samples":[{"t":1},]})", R"({"samples":[{"t":1,}]})", R"({"samples" [{"t":1}]})", R"({"samples":[{"t":01}]})",
      R"({"samples":[{"t":-}]})", R"({"samples":[{"t":1.}]})", R"({"samples":[{"t":.5}]})", R"({"samples":[{"t":+1}]})",
      R"({"samples":[{"t":1e}]})", R"({"samples":[{"t":1e+}]})", R"({"samples":[{"t":-01}]})", R"({"samples":[{"t":tru}]})",
      R"({"samples":[{"t":nul}]})", R"({"samples":[{"t":True}]})", R"({"samples":[{"t":NaN}]})",
      R"({"samples":[{"t":Infinity}]})", R"({samples:[{"t":1}]})", R"({'samples':[{"t":1}]})", R"({"samples":[{"t":1}]}{})",
      R"({"samples":[{"t":1}]}])", R"({"samples":[{"t":1}])", R"({"samples":[{"t":1}]},)", R"({,"samples":[]})",
      R"({"samples":[,{"t":1}]})", R"({"samples":[{"t":1}],})", R"({"samples":[{"t":1}] "x":1})", R"({"samples":[{"t"1}]})",
      R"({"samples":[{"t":1 2}]})", R"({"samples":[{"t":12abc}]})", R"({"samples":[{"t":1}]} x)",
      R"([{"t":1000}])", "{\"samples\":[{\"t\":1}]}/*c*/",
      // deep nesting elsewhere, balanced and not
      "{\"x\":" + repeat("[", 100000) + repeat("]", 100000) + ",\"samples\":[{\"t\":5000,\"u\":{\"fh\":5}}]}",
      "{\"x\":" + repeat("[", 100000) + repeat("]", 99999) + ",\"samples\":[{\"t\":5000}]}",
      "{\"x\":" + repeat("{\"a\":", 50000) + "1" + repeat("}", 50000) + ",\"samples\":[{\"t\":5000}]}",
      // shapes close to the compact one, each differing from it in one token
      R"({"samples":[{"t":1000,"u":{"fh":1e1,"sd":2}}]})", R"({"samples":[{"t":1234567890123456789,"u":{"fh":1,"sd":2}}]})",
      R"({"samples":[{"t":-5,"u":{"fh":1,"sd":2}}]})", R"({"samples":[{"t":1000,"u":{"fh":-0,"sd":-0.25}}]})",
      R"({"samples":[{"t":1000,"u":{"fh":01,"sd":2}}]})", R"({"samples":[{"t":1000,"u":{"fh":1,"sd":2,"x":3}}]})",
      R"({"samples":[{"t":1000,"u":{"sd":2,"fh":1}}]})", R"({"samples":[{"t":1000,"u":{"fh":1,"sd":2}},"x":1}]})",
      R"({"samples":[{"t":1000,"u":{"fh":1,"sd":2}}}]})", R"({"samples":[{"t":1000,"u":{"fh":1,"sd":2.}}]})",
      R"({"samples":[{"t":1000,"u":{"fh":1,"sd":2}})", R"({"samples":[{"t":1000,"u":{"fh":1,"sd":)",
      R"({"samples":[{"t":0,"u":{"fh":123456789012345678,"sd":-123456789012345678}}]})",
      R"({"samples":[{"t":1000,"u":{"fh":1,"sd":2}} , {"t":2000,"u":{"fh":3,"sd":4}}]})",
      // members the reading does not use: before, after and inside "u", in other orders
      R"({"samples":[{"plan":"pro","t":5000,"u":{"fh":5,"sd":6}},{"t":4000,"u":{"fh":4}}]})",
      R"({"samples":[{"t":5000,"u":{"fh":5,"sd":6},"plan":"pro","ok":false}]})",
      R"({"samples":[{"u":{"sd":6,"fh":5},"t":5000},{"u":{"fh":4},"t":4000}]})",
      R"({"samples":[{"t":5000,"u":{"op":1,"fh":5,"tier":"max_20x","sd":6,"n":null}}]})",
      R"({"samples":[{"t":4000,"u":{"fh":4}},{"ok":true,"u":{"x":-0.5,"sd":6},"src":"d","t":5000,"z":0}]})",
      // nested containers and strings among them, a "t" inside them counting for nothing
      R"({"samples":[{"src":["desktop",7,null,true,{"a":[[],{}],"b":[{"c":[1.5,-2e3]}]}],"t":5000,)"
      R"("u":{"resets":{"fh":"2024-06-01T12:00:00Z","sd":1},"fh":5,"hist":[[1,2],[3,4]]}},{"t":4000}]})",
      R"({"samples":[{"t":1000,"u":{"fh":1}},{"x":{"t":9000},"y":[{"t":9000}],"u":{"fh":9,"t":9000}}]})",
      R"({"samples":[{"x":{"u":{"fh":99}},"t":2000,"u":{"fh":2,"deep":{"u":{"fh":98}}}}]})",
      R"({"samples":[{"t":2000,"u":{"fh":2},"x":"\"quoted\" \\ \/ \b\f\n\r\t \u00e9 \uD83D\uDE00"}]})",
      "{\"samples\":[{\"caf\xC3\xA9\":\"\xE2\x9C\x93 \xF0\x9F\x98\x80\",\"t\":2000,\"u\":{\"fh\":2}}]}",
      R"({"samples":[{"a long key of the sample":"a long string value of the sample","t":2000,"u":{"fh":2}}]})",
      R"({"samples":[{"k":"1234567","t":1,"u":{"fh":1}},{"k":"12345678","t":2,"u":{"fh":2}},{"k":"","t":3}]})",
      R"({"samples":[{"e":{},"f":[],"t":7,"g":[{}],"h":{"i":[]},"u":{"fh":7,"x":{},"y":[]}}]})",
      // escaped keys: one that spells "t", others that do not
      R"({"samples":[{"\u0074":9000,"u":{"fh":9}},{"t":1000,"x\"y":1,"u":{"f\u0068":1}}]})",
      R"({"samples":[{"t":9000,"u":{"fh":9}},{"\t":9999,"t\u0000":9999,"\u0074\u0074":9999,"t":1000,"u":{"fh":1}}]})",
      R"({"samples":[{"\\t":9999,"t ":9999,"T":9999,"t":1000,"u":{"fh":1}},{"t":2,"u":{"fh":2}}]})",
      // keys given twice inside a sample with other members between them
      R"({"samples":[{"t":9000,"x":1,"t":"late","u":{"fh":9}},{"t":1000,"u":{"fh":1}}]})",
      R"({"samples":[{"t":"early","x":[1],"t":2000,"u":{"fh":2}},{"t":1000,"u":{"fh":1}}]})",
      R"({"samples":[{"t":9000,"t":{"t":1},"u":{"fh":9}},{"t":1,"u":{"fh":1}}]})",
      R"({"samples":[{"t":9000,"t":[],"u":{"fh":9}},{"t":1,"u":{"fh":1}}]})",
      R"({"samples":[{"t":9000,"t":{},"u":{"fh":9}},{"t":1,"u":{"fh":1}}]})",
      R"({"samples":[{"t":9000,"t":null,"t":true,"t":false,"u":{"fh":9}},{"t":1,"u":{"fh":1}}]})",
      R"({"samples":[{"t":1,"u":{"fh":1}},{"t":5,"\u0074":3,"u":{"fh":3},"x":0},{"t":4,"u":{"fh":4}}]})",
      // times of every kind among other members
      R"({"samples":[{"x":1,"t":1.5e3,"u":{"fh":1}},{"x":1,"t":-0,"u":{"fh":2}},{"x":1,"t":1500.0,"u":{"fh":3}}]})",
      R"({"samples":[{"x":1,"t":18446744073709551616,"u":{"fh":1}},{"x":1,"t":-9223372036854775809}]})",
      R"({"samples":[{"x":1,"t":1234567890123456789,"u":{"fh":1}},{"x":1,"t":123456789012345678,"u":{"fh":2}}]})",
      R"({"samples":[{"x":1,"t":0.0,"u":{"fh":1}},{"x":1,"t":-0.0,"u":{"fh":2}}]})",
      // white space everywhere in such a sample
      "{\"samples\":[ {\n \"src\" : [ \"d\" , 7 , { } , [ ] ] ,\r\n\t\"t\" : 5000 , \"u\" : { \"x\" : { \"y\" : 1 } , "
      "\"fh\" : 5 } , \"z\" : \"s\" } , { \"t\" :4000} ]}",
      // nesting inside a sample, shallow and deep, balanced and not
      "{\"samples\":[{\"x\":" + repeat("[", 30) + repeat("]", 30) + ",\"t\":5000,\"u\":{\"fh\":5}}]}",
      "{\"samples\":[{\"x\":" + repeat("[", 31) + repeat("]", 31) + ",\"t\":5000,\"u\":{\"fh\":5}}]}",
      "{\"samples\":[{\"x\":" + repeat("[", 32) + repeat("]", 32) + ",\"t\":5000,\"u\":{\"fh\":5}}]}",
      "{\"samples\":[{\"x\":" + repeat("{\"a\":", 40) + "1" + repeat("}", 40) + ",\"t\":5000,\"u\":{\"fh\":5}}]}",
      "{\"samples\":[{\"x\":" + repeat("[", 1000) + repeat("]", 1000) + ",\"t\":5000,\"u\":{\"fh\":5}},{\"t\":1}]}",
      "{\"samples\":[{\"x\":" + repeat("[", 1000) + repeat("]", 999) + ",\"t\":5000,\"u\":{\"fh\":5}}]}",
      // what is wrong inside a member the reading does not use still makes the text no JSON
      R"({"samples":[{"t":1,"x":01}]})", R"({"samples":[{"t":1,"x":-}]})", R"({"samples":[{"t":1,"x":1.}]})",
      R"({"samples":[{"t":1,"x":1e}]})", R"({"samples":[{"t":1,"x":1e999}]})", R"({"samples":[{"t":1,"x":-1E+400}]})",
      R"({"samples":[{"t":1,"x":)" + repeat("9", 309) + "}]}", R"({"samples":[{"t":1,"x":tru}]})",
      R"({"samples":[{"t":1,"x":nulls}]})", R"({"samples":[{"t":1,"x":[1,]}]})", R"({"samples":[{"t":1,"x":[,1]}]})",
      R"({"samples":[{"t":1,"x":[1 2]}]})", R"({"samples":[{"t":1,"x":{"a"}}]})", R"({"samples":[{"t":1,"x":{"a":1,}}]})",
      R"({"samples":[{"t":1,"x":{"a":1 "b":2}}]})", R"({"samples":[{"t":1,"x":{1:2}}]})", R"({"samples":[{"t":1,"x":[}]})",
      R"({"samples":[{"t":1,"x":{]}]})", R"({"samples":[{"t":1 "x":1}]})", R"({"samples":[{"t":1,"x":1,}]})",
      R"({"samples":[{"t":1,"x":"\q"}]})", R"({"samples":[{"t":1,"x":"\uD800"}]})", R"({"samples":[{"t":1,"\x":1}]})",
      "{\"samples\":[{\"t\":1,\"x\":\"\xC0\x80\"}]}", "{\"samples\":[{\"t\":1,\"x\xFF\":2}]}",
      "{\"samples\":[{\"t\":1,\"x\":\"a\nb\"}]}", "{\"samples\":[{\"t\":1,\"x\":\"a" + nul + "b\"}]}",
      R"({"samples":[{"t":1,"u":{"fh":1,"x":[1,{"y":}]}}]})", R"({"samples":[{"t":1,"u":{"fh":1}},{"x":[1]]}]})",
      R"({"samples":[{"t":1,"x":"open)", R"({"samples":[{"t":1,"x":[1,2)", R"({"samples":[{"x":{"y":1)",
  };
  for (const auto& text : histories) EXPECT_TRUE(same_reading(text));
  // Times and values of every length in the compact shape, times that differ in the last digit
  // only, and numbers that run into a byte that ends no number.
  auto compact = [](const std::string& t, const std::string& fh, const std::string& sd) {
    return R"({"t":)" + t + R"(,"u":{"fh":)" + fh + R"(,"sd":)" + sd + "}}";
  };
  for (size_t digits = 1; digits <= 21; ++digits) {
    for (const char* run : {"123456789012345678901", "999999999999999999999", "100000000000000000000"}) {
      const std::string n(run, digits), less = std::string(run, digits - 1) + std::string(1, static_cast<char>(run[digits - 1] - 1));
      EXPECT_TRUE(same_reading("{\"samples\":[" + compact(n, n, "-" + n + "." + n) + "]}"));
      EXPECT_TRUE(same_reading("{\"samples\":[" + compact("5", "1", "1") + "," + compact(n, "0." + n, n) + "]}"));
      EXPECT_TRUE(same_reading("{\"samples\":[" + compact(n, "1", "1") + "," + compact(less, "2", "2") + "]}"));
      EXPECT_TRUE(same_reading("{\"samples\":[" + compact(less, "1", "1") + "," + compact(n, "2", "2") + "]}"));
      for (const char* odd : {"x", "\x80", ":", "/", " "}) {
        EXPECT_TRUE(same_reading("{\"samples\":[" + compact(n + odd, "1", "1") + "]}"));
        EXPECT_TRUE(same_reading("{\"samples\":[" + compact("1", n + odd, "1") + "," + compact("2", "1", "1") + "]}"));
        EXPECT_TRUE(same_reading("{\"samples\":[" + compact("1", "1", "1." + n + odd) + "]}"));
      }
    }
  }
  // The table holds readings, not only texts the scanner and the reference both refuse.
  EXPECT_EQ(reading_of(k_part_example), (UsageReading{.session_pct = 50, .fetched_at = 3}));
  EXPECT_EQ(reading_of(fix), (UsageReading{.session_pct = 50, .fetched_at = 1717171717}));
  EXPECT_EQ(reading_of(k_compact), (UsageReading{.session_pct = 7, .weekly_pct = 0, .fetched_at = 1700000090}));
}

TEST(PlanUsageScanner, AgreesWithTheReferenceOnEveryCutAndEveryChangedByte) {
  const std::string seeds[] = {
      k_part_example,
      fixture(),
      k_compact,
      "\xEF\xBB\xBF{\"n\\u00e9\":\"caf\xC3\xA9\\uD83D\\uDE00\",\"samples\":[{\"t\":-1.5e3,\"u\":{\"fh\":true}},{\"t\":2e3,"
      "\"u\":{\"fh\":-0.5,\"sd\":[null,false]}},{\"t\":18446744073709551616}]}",
      // samples that carry members the reading does not use
      R"({"samples":[{"src":["d",7,null,true,{}],"t":1700000051494,"ok":false,"u":{"fh":77.6,"tier":"max_20x",)"
      R"("sd":53,"resets":{"fh":"2024-06-01T12:00:00Z","sd":17000864},"op":[]},"plan":"pro"},)"
      R"({"u":{"sd":9,"x":"\u00e9\n"},"\u0074":1700000051494,"t":1.7e12}]})",
  };
  const char replacements[] = {'\0', ' ',  '\n', '"', '\\', '{', '}', '[',    ']',    ',',    ':',    '0',
                               '1',  '9',  '-',  '.', 'e',  'E', 'x', 'u',    't',    '\x7F', '\x80', '\xC3',
                               '\xED', '\xFF'};
  for (const std::string& seed : seeds) {
    for (size_t cut = 0; cut < seed.size(); ++cut) EXPECT_TRUE(same_reading(seed.substr(0, cut)));
    for (size_t at = 0; at < seed.size(); ++at) {
      EXPECT_TRUE(same_reading(seed.substr(0, at) + seed.substr(at + 1)));
      for (char c : replacements) {
        std::string changed = seed;
        changed[at] = c;
        EXPECT_TRUE(same_reading(changed));
      }
    }
  }
}

TEST(PlanUsageScanner, AgreesWithTheReferenceOnGeneratedHistories) {
  std::mt19937_64 rng(20240531);
  auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(*(options.begin() + rng() % options.size()));
  };
  auto number = [&] {
    switch (rng() % 8) {
      case 0: return std::to_string(rng() % 2000000000000000);
      case 1: return "-" + std::to_string(rng() % 100000);
      case 2: return std::to_string(rng() % 100000) + "." + std::to_string(rng() % 1000);
      case 3: return std::to_string(rng() % 100) + "e" + std::to_string(rng() % 20);
      case 4: return pick({"0", "-0", "0.0", "1E2", "18446744073709551616", "99.5", "0.5", "-0.5"});
      case 5: return std::to_string(rng());
      default: return std::to_string(1700000000000 + rng() % 1000000);
    }
  };
  auto space = [&] { return rng() % 4 ? std::string() : pick({" ", "\n  ", "\t", "\r\n"}); };
  auto other = [&] { return pick({"null", "true", "\"max\"", "[1,2,{\"t\":5}]", "{\"fh\":99}", "\"\\u0041\""}); };
  auto value = [&] { return rng() % 6 ? number() : other(); };
  auto member = [&](const std::string& key, const std::string& v) {
    return space() + "\"" + key + "\"" + space() + ":" + space() + v + space();
  };
  // Values the reading passes over: containers within containers, strings with escapes, keys
  // that look like the ones it uses.
  std::function<std::string(int)> nested = [&](int depth) -> std::string {
    switch (depth > 3 ? rng() % 3 : rng() % 5) {
      case 0: return value();
      case 1: return pick({"\"\"", "\"2024-06-01T12:00:00Z\"", "\"a\\\"b\\\\c\\u00e9\\n\"", "\"caf\xC3\xA9\"", "false"});
      case 2: return pick({"[]", "{}", "null"});
      case 3: {
        std::string out = "[";
        for (int n = static_cast<int>(rng() % 4), k = 0; k < n; ++k) out += (k ? "," : "") + space() + nested(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int n = static_cast<int>(rng() % 4), k = 0; k < n; ++k)
          out += (k ? "," : "") + member(pick({"t", "u", "fh", "sd", "x", "\\u0074"}), nested(depth + 1));
        return out + "}";
      }
    }
  };
  int with_reading = 0, with_reading_among_others = 0;
  for (int doc = 0; doc < 600; ++doc) {
    // The later half gives samples members the reading does not use, in any order.
    const bool others = doc >= 300;
    std::string samples;
    const int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> usage_members;
      if (rng() % 5) usage_members.push_back(member("fh", value()));
      if (rng() % 5) usage_members.push_back(member("sd", value()));
      if (rng() % 6 == 0) usage_members.push_back(member("op", value()));
      if (others && rng() % 2) usage_members.push_back(member(pick({"resets", "tier", "fh", "\\u0073d"}), nested(1)));
      if (others) std::shuffle(usage_members.begin(), usage_members.end(), rng);
      if (rng() % 2 && !usage_members.empty()) std::swap(usage_members.front(), usage_members.back());
      std::string usage = "{";
      for (size_t m = 0; m < usage_members.size(); ++m) usage += (m ? "," : "") + usage_members[m];
      usage += "}";
      std::vector<std::string> members;
      if (rng() % 8) members.push_back(member("t", rng() % 10 ? number() : other()));
      if (rng() % 8) members.push_back(member("u", rng() % 10 ? usage : other()));
      if (rng() % 5 == 0) members.push_back(member("plan", other()));
      if (others) {
        for (int n = static_cast<int>(rng() % 4), k = 0; k < n; ++k)
          members.push_back(member(pick({"src", "ok", "\\u0074", "t", "x\\ty", "u"}), nested(1)));
        std::shuffle(members.begin(), members.end(), rng);
      }
      if (rng() % 3 == 0 && !members.empty()) std::swap(members.front(), members.back());
      std::string sample = "{";
      for (size_t m = 0; m < members.size(); ++m) sample += (m ? "," : "") + members[m];
      sample += "}";
      if (rng() % 15 == 0) sample = other();
      samples += (i ? "," : "") + space() + sample + space();
    }
    std::string text = "{" + member("version", "2") + "," + member("samples", "[" + samples + "]");
    if (rng() % 4 == 0) text += "," + member("samples", rng() % 2 ? "[]" : "[{\"t\":1}]");
    text += "}" + space();
    EXPECT_TRUE(same_reading(text));
    if (reading_of(text) != UsageReading{}) ++(others ? with_reading_among_others : with_reading);
  }
  // Most generated histories give a reading, so the comparison covers the choice of the sample.
  EXPECT_GT(with_reading, 150);
  EXPECT_GT(with_reading_among_others, 150);
}

namespace {

void rewrite_in_place(const stdfs::path& file, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

using SystemTime = std::chrono::system_clock::time_point;

// When the file last changed, as the cache compares it with its clock.
SystemTime changed_at(const stdfs::path& file) {
  struct stat st{};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return SystemTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

// A cache whose clock reads what the test sets.
struct ClockedCache {
  SystemTime now{};
  engine::plan_usage::ReadingCache cache{[this] { return now; }};
};

UsageReading fh_at(unsigned fh, uint64_t secs) { return {.session_pct = fh, .fetched_at = secs}; }

std::string history(unsigned fh, uint64_t secs) {
  return R"({"samples":[{"t":)" + std::to_string(secs * 1000) + R"(,"u":{"fh":)" + std::to_string(fh) + "}}]}";
}

}  // namespace

TEST_F(SandboxTest, PlanReadingIsKeptOnlyOnceTheHistoryHasSettled) {
  using namespace std::chrono_literals;
  struct Case {
    const char* label;
    std::chrono::system_clock::duration read_after_change;
    int opens_of_the_next_read;
  };
  const Case cases[] = {
      {"read as it changes", 0s, 1},
      {"read before the change, by a clock behind the file system's", -5s, 1},
      {"read just short of two seconds after", 2s - 1ns, 1},
      {"read two seconds after", 2s, 0},
      {"read long after", 24h, 0},
  };
  const stdfs::path data = sandbox.root() / "profile";
  const stdfs::path file = data / "plan-usage-history.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox::write(file, history(11, 1));
    ClockedCache clocked;
    clocked.now = changed_at(file) + c.read_after_change;
    OpenCounter opens{file};
    EXPECT_EQ(clocked.cache.read(data), fh_at(11, 1));
    EXPECT_EQ(opens.take(), 1);
    EXPECT_EQ(clocked.cache.read(data), fh_at(11, 1));
    EXPECT_EQ(opens.take(), c.opens_of_the_next_read);
  }
}

TEST_F(SandboxTest, PlanReadingOfAChangedHistoryIsNeverStale) {
  const stdfs::path data = sandbox.root() / "profile";
  const stdfs::path file = data / "plan-usage-history.json";
  ClockedCache clocked;
  auto settle = [&] { clocked.now = changed_at(file) + std::chrono::hours(1); };
  Sandbox::write(file, history(11, 1));
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  settle();
  EXPECT_EQ(clocked.cache.read(data), fh_at(11, 1));

  // The same size written in place, with the old modification time put back.
  rewrite_in_place(file, history(33, 3));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  settle();
  EXPECT_EQ(clocked.cache.read(data), fh_at(33, 3));

  // Replaced by a new file of the same size.
  Sandbox::write(sandbox.root() / "new", history(44, 4));
  stdfs::rename(sandbox.root() / "new", file);
  EXPECT_EQ(clocked.cache.read(data), fh_at(44, 4));

  stdfs::remove(file);
  EXPECT_EQ(clocked.cache.read(data), UsageReading{});

  // A named pipe in its place is no history, and the reading does not wait for a writer.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(clocked.cache.read(data), UsageReading{});
}

TEST_F(SandboxTest, PlanReadingsOfManyProfilesEachGetTheirOwn) {
  // More profiles than threads, histories small and of megabytes, some missing, and later some
  // unchanged while others change.
  auto padded = [](unsigned fh, size_t padding) {
    return R"({"pad":")" + std::string(padding, 'x') + R"(","samples":[{"t":)" + std::to_string(1000 * (fh + 1)) +
           R"(,"u":{"fh":)" + std::to_string(fh) + "}}]}";
  };
  ClockedCache clocked;
  std::vector<stdfs::path> dirs;
  std::vector<UsageReading> expected;
  for (unsigned i = 0; i < 13; ++i) {
    dirs.push_back(sandbox.root() / ("profile-" + std::to_string(i)));
    stdfs::create_directories(dirs.back());
    if (i % 5 == 3) {
      expected.push_back({});
      continue;
    }
    Sandbox::write(dirs.back() / "plan-usage-history.json", padded(i, i % 3 == 0 ? 3 * 1024 * 1024 : 10));
    expected.push_back(fh_at(i, i + 1));
  }
  clocked.now = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(clocked.cache.read_all(dirs), expected);
  // Every reading is kept now; then every third history changes.
  EXPECT_EQ(clocked.cache.read_all(dirs), expected);
  for (unsigned i = 0; i < 13; i += 3) {
    Sandbox::write(dirs[i] / "plan-usage-history.json", padded(50 + i, i % 2 ? 2 * 1024 * 1024 : 5));
    expected[i] = fh_at(50 + i, 51 + i);
  }
  EXPECT_EQ(clocked.cache.read_all(dirs), expected);
  EXPECT_TRUE(clocked.cache.read_all({}).empty());
  // The process's own cache reads the same.
  EXPECT_EQ(engine::platform::read_plan_readings(dirs), expected);
  EXPECT_EQ(engine::platform::read_plan_reading(dirs[1]), expected[1]);
}

TEST_F(SandboxTest, PlanReadingsReadSideBySideAreEachHistorysOwn) {
  // More histories than the threads that share them, damaged as users' files are, each a size of
  // its own, so that a thread reads short files into the buffer a long one filled: every reading
  // is that of its own bytes alone.
  const std::string long_tail = "," + repeat(R"({"t":5000,"u":{"fh":55,"sd":5}},)", 40000) + R"({"t":6000,"u":{"fh":66}}]})";
  const std::string kinds[] = {
      R"({"samples":[{"t":1000,"u":{"fh":10,"sd":1}})" + long_tail,
      R"({"samples":[{"t":2000,"u":{"fh":1e400,"sd":2}}]})",
      R"({"samples":[{"t":1e400,"u":{"fh":3}}]})",
      "\xEF\xBB\xBF{\"samples\":[{\"t\":3000,\"u\":{\"fh\":4}}]}",
      "{\"note\":\"caf\xE9\",\"samples\":[{\"t\":4000,\"u\":{\"fh\":5}}]}",
      R"({"samples":[{"t":1000,"u":{"fh":10,"sd":1}})" + long_tail.substr(0, long_tail.size() / 2),
      R"({"samples":[{"t":7000,"u":{"fh":7,"sd":7}},]})",
      R"({"samples":[{"t":7000,"u":{"fh":7}}],"samples":[{"t":8000,"u":{"fh":8,"fh":9}}]})",
      R"({"samples":[{"t":9000,"u":{"fh":9}}]})",
  };
  ClockedCache clocked;
  std::vector<stdfs::path> dirs;
  std::vector<UsageReading> expected;
  for (size_t i = 0; i < 3 * std::size(kinds); ++i) {
    const std::string& text = kinds[(i * 4) % std::size(kinds)];
    dirs.push_back(sandbox.root() / ("profile-" + std::to_string(i)));
    Sandbox::write(dirs.back() / "plan-usage-history.json", text);
    expected.push_back(reference_reading(text));
  }
  // The reference reads these as the cases say: a Latin-1 byte or a number past a double leaves
  // every field absent, a byte-order mark is passed over, a later key counts.
  EXPECT_EQ(expected[0], fh_at(66, 6));
  EXPECT_EQ(reference_reading(kinds[2]), UsageReading{});
  EXPECT_EQ(reference_reading(kinds[3]), fh_at(4, 3));
  EXPECT_EQ(reference_reading(kinds[4]), UsageReading{});
  EXPECT_EQ(reference_reading(kinds[7]), fh_at(9, 8));
  EXPECT_EQ(clocked.cache.read_all(dirs), expected);
}

TEST_F(SandboxTest, PlanReadingsSayWhetherAnyHistoryMustBeRead) {
  ClockedCache clocked;
  const stdfs::path data = sandbox.root() / "profile";
  const stdfs::path file = data / "plan-usage-history.json";
  stdfs::create_directories(data);
  const std::vector<stdfs::path> dirs{data};
  auto settled = [&] { clocked.now = changed_at(file) + std::chrono::hours(1); };

  EXPECT_EQ(clocked.cache.kept_all(dirs), std::optional(std::vector<UsageReading>(1))) << "no history yet";
  Sandbox::write(file, history(11, 1));
  EXPECT_FALSE(clocked.cache.kept_all(dirs)) << "never read";
  clocked.now = changed_at(file);
  (void)clocked.cache.read_all(dirs);
  EXPECT_FALSE(clocked.cache.kept_all(dirs)) << "read before it settled, so not kept";
  settled();
  (void)clocked.cache.read_all(dirs);
  EXPECT_EQ(clocked.cache.kept_all(dirs), std::optional(std::vector{fh_at(11, 1)})) << "kept";
  Sandbox::write(file, history(22, 2));
  EXPECT_FALSE(clocked.cache.kept_all(dirs)) << "changed since";
  EXPECT_FALSE(clocked.cache.kept_all(std::vector<stdfs::path>{sandbox.root() / "other", data}));
  EXPECT_TRUE(clocked.cache.kept_all({}));
}

TEST_F(SandboxTest, PlanReadingsOfEveryProfileAreKeptHoweverManyThereAre) {
  for (const size_t profiles : {size_t{257}, size_t{1001}}) {
    SCOPED_TRACE(profiles);
    std::vector<stdfs::path> dirs, files;
    std::vector<UsageReading> expected;
    for (size_t i = 0; i < profiles; ++i) {
      dirs.push_back(sandbox.root() / std::to_string(profiles) / ("profile-" + std::to_string(i)));
      files.push_back(dirs.back() / "plan-usage-history.json");
      const auto fh = static_cast<unsigned>(i % 100);
      Sandbox::write(files.back(), history(fh, i + 1));
      expected.push_back(fh_at(fh, i + 1));
    }
    ClockedCache clocked;
    clocked.now = std::chrono::system_clock::now() + std::chrono::hours(1);
    OpenCounter opens(files);
    EXPECT_EQ(clocked.cache.read_all(dirs), expected);
    EXPECT_EQ(opens.take(), static_cast<int>(profiles)) << "each history read once";
    EXPECT_EQ(clocked.cache.kept_all(dirs), expected);
    EXPECT_EQ(clocked.cache.read_all(dirs), expected);
    EXPECT_EQ(opens.take(), 0) << "then every one from memory";
  }
}

TEST_F(SandboxTest, APlanReadingGoesWithItsProfile) {
  ClockedCache clocked;
  const std::vector<stdfs::path> both{sandbox.root() / "desktop/work", sandbox.root() / "desktop/home"};
  const stdfs::path work = both[0], home = both[1];
  const stdfs::path history_file = home / "plan-usage-history.json";
  Sandbox::write(work / "plan-usage-history.json", history(11, 1));
  Sandbox::write(history_file, history(22, 2));
  clocked.now = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(clocked.cache.read_all(both), (std::vector{fh_at(11, 1), fh_at(22, 2)}));

  // Home deleted with its data kept: a listing names Work alone, and Home's reading goes, though
  // its history is still there as it was.
  EXPECT_EQ(clocked.cache.kept_all(std::vector{work}), std::vector{fh_at(11, 1)});
  EXPECT_FALSE(clocked.cache.kept_all(both));

  // A new Home whose history has the old one's size and times gets its own reading.
  struct stat old{};
  ASSERT_EQ(::stat(history_file.c_str(), &old), 0);
  stdfs::remove_all(home);
  Sandbox::write(history_file, history(33, 3));
  const struct timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, history_file.c_str(), times, 0), 0);
  EXPECT_EQ(clocked.cache.read_all(both), (std::vector{fh_at(11, 1), fh_at(33, 3)}));
  // A listing elsewhere leaves these alone.
  EXPECT_EQ(clocked.cache.kept_all(std::vector{sandbox.root() / "other/desktop/work"}), std::vector<UsageReading>(1));
  EXPECT_EQ(clocked.cache.kept_all(both), (std::vector{fh_at(11, 1), fh_at(33, 3)}));
}
