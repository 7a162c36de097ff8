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

// Text from outside, shown on one line: every byte that could end the line,
// move the terminal or read as an escape is written as \xHH; a long text is
// cut and says how long it was. A type name keeps no blank, a logged value
// keeps its blanks.
TEST(StringUtils, OutsideTextIsShownOnOneLine) {
  struct Case {
    std::string text;
    size_t maxLength;
    std::string printable, logged;
  };
  const std::vector<Case> cases = {
      {"zq.sd.Name", 100, "zq.sd.Name", "zq.sd.Name"},
      {"a b", 100, "a\\x20b", "a b"},
      {"x\nSuccessfully read FAKE", 100, "x\\x0aSuccessfully\\x20read\\x20FAKE",
       "x\\x0aSuccessfully read FAKE"},
      {"cr\rtab\tesc\x1b[31mdel\x7f", 100, "cr\\x0dtab\\x09esc\\x1b[31mdel\\x7f",
       "cr\\x0dtab\\x09esc\\x1b[31mdel\\x7f"},
      {"back\\slash", 100, "back\\x5cslash", "back\\x5cslash"},
      {std::string("nul\0z", 5), 100, "nul\\x00z", "nul\\x00z"},
      {"caf\xc3\xa9", 100, "caf\\xc3\\xa9", "caf\\xc3\\xa9"},
      {"abcdef", 3, "abc...(6 bytes)", "abc...(6 bytes)"},
      {"", 3, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrintableText(c.text, c.maxLength), c.printable) << c.text;
    EXPECT_EQ(LoggedText(c.text, c.maxLength), c.logged) << c.text;
  }
  EXPECT_EQ(LoggedText(std::string(5000, 'v')), std::string(kLoggedTextLength, 'v') + "...(5000 bytes)");
}
