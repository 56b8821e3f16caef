#include "engine/common/text.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <random>

namespace text = engine::text;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("\t a b \n"), "a b");
  EXPECT_EQ(text::trim("\u00a0\u3000x\u2003"), "x");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim("\xff "), "\xff");
}

TEST(Text, LossyUtf8ReplacesEachBadSequenceOnce) {
  EXPECT_EQ(text::lossy_utf8("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(text::lossy_utf8("\xe2\x82"), "\uFFFD");  // a truncated sequence is one character
  EXPECT_EQ(text::lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogates are not UTF-8
  EXPECT_TRUE(text::is_valid_utf8("Ω€😀"));
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));
}

TEST(Text, ControlCharactersAndCuts) {
  EXPECT_TRUE(text::has_control_chars("a\tb"));
  EXPECT_TRUE(text::has_control_chars("a\u0085b"));
  EXPECT_FALSE(text::has_control_chars("a\u00a0b 😀"));
  EXPECT_EQ(text::without_control_chars("a\nb\x7f" "c"), "abc");
  EXPECT_EQ(text::take_chars("€€€", 2), "€€");
  EXPECT_EQ(text::to_lower("ÄB\u212A"), "äbk");  // the Kelvin sign lower-cases to an ASCII k
}

TEST(Text, EveryHelperTakesTheWholeText) {
  // A NUL ends a C string but not a text: nothing after it may be lost.
  using namespace std::string_literals;
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {text::to_lower("WORK\0-OTHER\0\0\u00C4"s), "work\0-other\0\0\u00E4"s},
      {text::to_lower("\0"s), "\0"s},
      {text::trimmed(" a\0b\0 "s), "a\0b\0"s},
      {text::collapse_space("a\0  b"s), "a\0 b"s},
      {text::lossy_utf8("a\0\xff" "b"s), "a\0\uFFFDb"s},
      {text::without_control_chars("a\0b"s), "ab"},
      {std::string(text::take_chars("\0\0x"s, 2)), "\0\0"s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  EXPECT_TRUE(text::has_control_chars("ok\0"s));
  EXPECT_FALSE(text::is_blank(" \0 "s));
}

TEST(Text, ValidPrefixStopsAtTheFirstBadSequence) {
  std::string ascii(100, 'a');
  EXPECT_EQ(text::valid_utf8_prefix(ascii), 100u);
  EXPECT_EQ(text::valid_utf8_prefix(ascii + "é" + ascii + "\xe2\x82" + ascii), 202u);
  EXPECT_EQ(text::valid_utf8_prefix(ascii + "\x80"), 100u);  // past the 32-byte fast path
  EXPECT_EQ(text::valid_utf8_prefix("ab\xff"), 2u);
}

TEST(Text, CollapseSpaceJoinsWithSingleSpaces) {
  EXPECT_EQ(text::collapse_space("  a\t\n b\u00a0\u2003c  "), "a b c");
  EXPECT_EQ(text::collapse_space(" \u3000 "), "");
  EXPECT_EQ(text::collapse_space("x\xff y"), "x\xff y");
}

// The block-wise check must stop exactly where a check of one character at a time stops.
TEST(Text, ValidPrefixMatchesACharacterByCharacterCheck) {
  const std::string pieces[] = {"a", "{\"k\":1}\n", "é", "—", "😀", "\xf4\x8f\xbf\xbf", std::string(40, 'x'),
                                "\x01\t", "\xe0\xa0\x80", "\xf0\x90\x80\x80", "\xed\x9f\xbf", "\xef\xbf\xbf",
                                "\x80", "\xc0\xaf", "\xe0\x9f\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                "\xf8", "\xe2\x82", "\xf0\x9f\x98", "\xc3"};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    size_t parts = rng() % 40;
    for (size_t i = 0; i < parts; ++i) {
      // Mostly valid text, with a bad sequence now and then.
      unsigned roll = rng() % 100;
      if (roll < 90) {
        s += pieces[rng() % 12];
      } else if (roll < 95) {
        s += pieces[12 + rng() % 9];
      } else {
        s.push_back(static_cast<char>(1 + rng() % 255));
      }
    }
    const gchar* end = nullptr;
    g_utf8_validate(s.data(), static_cast<gssize>(s.size()), &end);
    ASSERT_EQ(text::valid_utf8_prefix(s), static_cast<size_t>(end - s.data())) << round;
  }
}

TEST(Text, BoundedQuotesAtMostTwoHundredCharacters) {
  auto repeat = [](std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string input;
    std::string quoted;
  };
  const Case cases[] = {
      {"", ""},
      {repeat("a", 200), repeat("a", 200)},
      {repeat("a", 201), repeat("a", 200) + "\u2026"},
      // Characters are counted, not bytes, and none is cut in half.
      {repeat("\u00e9", 200), repeat("\u00e9", 200)},
      {repeat("\u00e9", 201), repeat("\u00e9", 200) + "\u2026"},
      {repeat("a", 199) + "\U0001F600\U0001F600", repeat("a", 199) + "\U0001F600\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::bounded(c.input), c.quoted) << c.input.size();
  EXPECT_EQ(text::bounded(std::string(10 << 20, 'x')).size(), 200u + 3u);
}
