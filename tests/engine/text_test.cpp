#include "engine/common/text.h"

#include <gtest/gtest.h>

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
