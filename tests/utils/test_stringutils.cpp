#include <gtest/gtest.h>

#include "stringutils.h"

using Strings = std::vector<std::string>;

TEST(StringUtils, PrefixTests) {
  EXPECT_FALSE(StartsWith("abc", "abc"));
  EXPECT_TRUE(StartsWith("abc", "ab"));
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_FALSE(StartsWith("", ""));
  EXPECT_FALSE(StartsWith("abc", "b"));

  std::string s = "abc";
  EXPECT_FALSE(StripPrefix(s, "abc"));
  EXPECT_EQ(s, "abc");
  EXPECT_TRUE(StripPrefix(s, "a"));
  EXPECT_EQ(s, "bc");
}

TEST(StringUtils, ReplaceAllNeverRescansInsertedText) {
  struct Case { std::string text, from, to, expected; };
  for (const Case& c : std::vector<Case>{{"aaaa", "a", "b", "bbbb"},
                                         {"aaaa", "a", "aa", "aaaaaaaa"},
                                         {"x-y-z", "-", "", "xyz"},
                                         {"abc", "q", "r", "abc"}}) {
    std::string t = c.text;
    ReplaceAll(t, c.from, c.to);
    EXPECT_EQ(t, c.expected) << c.text << " " << c.from << "->" << c.to;
  }
}

TEST(StringUtils, MoveSubstring) {
  std::string s = "Shift-Ctrl-A";
  EXPECT_TRUE(MoveSubstring(s, "Ctrl-", 0));
  EXPECT_EQ(s, "Ctrl-Shift-A");
  EXPECT_FALSE(MoveSubstring(s, "Alt-", 0));
  EXPECT_EQ(s, "Ctrl-Shift-A");
}

TEST(StringUtils, ToLowerOnlyTouchesAsciiLetters) { EXPECT_EQ(ToLower("AbC-1\xC3\x84"), "abc-1\xC3\x84"); }

TEST(StringUtils, Split) {
  struct Case { std::string text; bool keep; Strings expected; };
  for (const Case& c : std::vector<Case>{{"a;;b;", false, {"a", "b"}},
                                         {"a;;b;", true, {"a", "", "b", ""}},
                                         {"abc", true, {"abc"}},
                                         {"", true, {}},
                                         {";", true, {"", ""}}}) {
    EXPECT_EQ(Split(c.text, ";", c.keep), c.expected) << c.text << " keep=" << c.keep;
  }
  EXPECT_EQ(Split("a::b", "::", false), (Strings{"a", "b"}));
}

TEST(StringUtils, SplitLines) {
  EXPECT_EQ(SplitLines("x\r\ny\n", false), (Strings{"x", "y"}));
  EXPECT_EQ(SplitLines("x\r\ny\n", true), (Strings{"x\r\n", "y\n"}));
  EXPECT_EQ(SplitLines("x\ny", false), (Strings{"x", "y"}));
  EXPECT_EQ(SplitLines("", false), Strings{});
  EXPECT_EQ(SplitLines("\n\n", false), (Strings{"", ""}));
}

TEST(StringUtils, Tokenize) {
  struct Case { std::string text; Strings expected; };
  for (const Case& c : std::vector<Case>{{"run \"a b\" c", {"run", "a b", "c"}},
                                         {"a\\ b c", {"a b", "c"}},
                                         {"\"x\\ y\"", {"x y"}},
                                         {"  lead trail  ", {"lead", "trail"}},
                                         {"", {}}}) {
    EXPECT_EQ(Tokenize(c.text), c.expected) << c.text;
  }
}
