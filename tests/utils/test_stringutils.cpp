#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <random>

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

// Every part keeps its place, empty ones too: a list that lost the
// separator after an empty first name read as one name fewer.
TEST(StringUtils, JoinKeepsEveryPartInItsPlace) {
  struct Case { Strings parts; std::string expected; };
  for (const Case& c : std::vector<Case>{{{}, ""},
                                         {{"a"}, "a"},
                                         {{""}, ""},
                                         {{"", "b"}, ", b"},
                                         {{"a", "", "c"}, "a, , c"},
                                         {{"a", "b", ""}, "a, b, "},
                                         {{"", "", ""}, ", , "},
                                         {{"a, b", "c"}, "a, b, c"}}) {
    EXPECT_EQ(Join(c.parts, ", "), c.expected) << ::testing::PrintToString(c.parts);
    // Split undoes it wherever the parts hold no separator.
    if (c.parts.size() > 1 && c.parts[0] != "a, b") {
      EXPECT_EQ(Split(Join(c.parts, ";"), ";", true), c.parts);
    }
  }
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
// cut and says how long it was. A type name keeps no blank and no byte above
// ASCII; a logged value keeps its blanks and its UTF-8 letters.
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
      {"caf\xc3\xa9", 100, "caf\\xc3\\xa9", "caf\u00e9"},
      {"Zo\u00eb-Gr\u00f6\u00dfe\n", 100, "Zo\\xc3\\xab-Gr\\xc3\\xb6\\xc3\\x9fe\\x0a",
       "Zo\u00eb-Gr\u00f6\u00dfe\\x0a"},
      {"\u65e5\U0001f600", 100, "\\xe6\\x97\\xa5\\xf0\\x9f\\x98\\x80", "\u65e5\U0001f600"},
      // C1 controls (NEL, CSI), the line and paragraph separators and a
      // right-to-left override are escaped byte by byte.
      {"a\u0085b\u009bc", 100, "a\\xc2\\x85b\\xc2\\x9bc", "a\\xc2\\x85b\\xc2\\x9bc"},
      {"x\u2028y\u2029z\u202ew", 100, "x\\xe2\\x80\\xa8y\\xe2\\x80\\xa9z\\xe2\\x80\\xaew",
       "x\\xe2\\x80\\xa8y\\xe2\\x80\\xa9z\\xe2\\x80\\xaew"},
      // Marks and zero-width characters that reorder or hide what a screen
      // shows, a byte order mark and a tag character; the letters around them
      // stay.
      {"a\u200fb\u200ec\u061cd", 100, "a\\xe2\\x80\\x8fb\\xe2\\x80\\x8ec\\xd8\\x9cd",
       "a\\xe2\\x80\\x8fb\\xe2\\x80\\x8ec\\xd8\\x9cd"},
      {"ad\u200bmin\u2060\ufeff", 100, "ad\\xe2\\x80\\x8bmin\\xe2\\x81\\xa0\\xef\\xbb\\xbf",
       "ad\\xe2\\x80\\x8bmin\\xe2\\x81\\xa0\\xef\\xbb\\xbf"},
      {"\u00e9t\u00e9\U000e0041", 100, "\\xc3\\xa9t\\xc3\\xa9\\xf3\\xa0\\x81\\x81",
       "\u00e9t\u00e9\\xf3\\xa0\\x81\\x81"},
      // Format characters that draw a sign of their own stay.
      {"\u0600\u06dd", 100, "\\xd8\\x80\\xdb\\x9d", "\u0600\u06dd"},
      // Not UTF-8: a stray continuation byte, an overlong '/', a surrogate,
      // a code point above U+10FFFF, sequences cut short by the end and by
      // a line break.
      {"\x80|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82", 100,
       "\\x80|\\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80|\\xe2\\x82",
       "\\x80|\\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80|\\xe2\\x82"},
      {"\xc3\n", 100, "\\xc3\\x0a", "\\xc3\\x0a"},
      {"abcdef", 3, "abc...(6 bytes)", "abc...(6 bytes)"},
      // A cut falls before a character it would split.
      {"ab\u00e9", 3, "ab\\xc3...(4 bytes)", "ab...(4 bytes)"},
      {"ab\u00e9", 4, "ab\\xc3\\xa9", "ab\u00e9"},
      {"\U0001f600", 2, "\\xf0\\x9f...(4 bytes)", "...(4 bytes)"},
      {"", 3, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrintableText(c.text, c.maxLength), c.printable) << c.text;
    EXPECT_EQ(LoggedText(c.text, c.maxLength), c.logged) << c.text;
  }
  EXPECT_EQ(LoggedText(std::string(5000, 'v')), std::string(kLoggedTextLength, 'v') + "...(5000 bytes)");
}

// A message of several lines (a parser's) keeps its lines; each is shown and
// cut as one logged value, so a long quote in one line does not make a long
// log record.
TEST(StringUtils, LoggedLinesKeepTheLineBreaksOnly) {
  const std::string number = "1" + std::string(100000, '0');
  const std::string quoted = "  '" + number + "' is not a number.";
  struct Case {
    std::string text, shown;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"* Line 1, Column 2\n  Missing '}'\n", "* Line 1, Column 2\n  Missing '}'\n"},
      {"\n\nx", "\n\nx"},
      {"a\rb\x1b[2J\u200f\tc\n", "a\\x0db\\x1b[2J\\xe2\\x80\\x8f\\x09c\n"},
      {"* Line 1, Column 7\n" + quoted + "\n",
       "* Line 1, Column 7\n" + quoted.substr(0, kLoggedTextLength) + "...(" + std::to_string(quoted.size()) +
           " bytes)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggedLines(c.text), c.shown) << c.text.substr(0, 40);
}

namespace {

// The C library's UTF-8 conversions, as an oracle independent of the code
// under test.
class Utf8Oracle {
 public:
  Utf8Oracle() : decoder_(iconv_open("UTF-32LE", "UTF-8")), encoder_(iconv_open("UTF-8", "UTF-32LE")) {}
  ~Utf8Oracle() {
    if (Ready()) {
      iconv_close(decoder_);
      iconv_close(encoder_);
    }
  }
  bool Ready() const { return decoder_ != kNone && encoder_ != kNone; }

  // The length of the well-formed character at text[at] (its code point in
  // code), or 0.
  size_t CharacterLength(const std::string& text, size_t at, char32_t& code) {
    iconv(decoder_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data() + at);
    size_t inLeft = text.size() - at;
    unsigned char out[4];
    char* outPointer = reinterpret_cast<char*>(out);
    size_t outLeft = sizeof(out);
    iconv(decoder_, &in, &inLeft, &outPointer, &outLeft);  // one character, or stops at a fault
    if (outLeft != 0) return 0;
    code = static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24);
    return text.size() - at - inLeft;
  }

  // The UTF-8 form of a code point; empty when it has none.
  std::string Encode(char32_t code) {
    iconv(encoder_, nullptr, nullptr, nullptr, nullptr);
    unsigned char in[4] = {static_cast<unsigned char>(code), static_cast<unsigned char>(code >> 8),
                           static_cast<unsigned char>(code >> 16), static_cast<unsigned char>(code >> 24)};
    char* inPointer = reinterpret_cast<char*>(in);
    size_t inLeft = sizeof(in);
    char out[8];
    char* outPointer = out;
    size_t outLeft = sizeof(out);
    if (iconv(encoder_, &inPointer, &inLeft, &outPointer, &outLeft) == static_cast<size_t>(-1)) return "";
    return std::string(out, sizeof(out) - outLeft);
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  iconv_t decoder_;
  iconv_t encoder_;
};

// The format characters that show nothing of their own, so that a screen
// shows a text other than the one written: the soft hyphen, the Arabic
// letter mark, the Mongolian vowel separator, the zero-width space, joiners
// and left-to-right and right-to-left marks, the word joiner, the invisible
// operators and the deprecated format controls, the byte order mark, the
// interlinear annotation marks, the shorthand format controls, the musical
// beams and ties, and the tag characters. (Unicode's other format
// characters draw a sign: the Arabic number signs and end of ayah, the
// Syriac abbreviation mark, the Kaithi number signs, the hieroglyph
// joiners.)
struct CodeRange {
  char32_t first, last;
};
const CodeRange kInvisibleFormatCharacters[] = {
    {0x00ad, 0x00ad}, {0x061c, 0x061c}, {0x180e, 0x180e},   {0x200b, 0x200f},   {0x2060, 0x206f},
    {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe007f},
};

// What a logged value may not show as written: controls (C0, DEL, C1), the
// backslash, the line and paragraph separators, the bidirectional
// embeddings and overrides, and the invisible format characters.
bool MustEscape(char32_t code) {
  if (code < 0x20 || code == '\\' || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029 ||
      (code >= 0x202a && code <= 0x202e))
    return true;
  for (const CodeRange& range : kInvisibleFormatCharacters) {
    if (code >= range.first && code <= range.last) return true;
  }
  return false;
}

std::string EscapedBytes(const std::string& bytes) {
  std::string out;
  char hex[5];
  for (unsigned char c : bytes) {
    snprintf(hex, sizeof(hex), "\\x%02x", c);
    out += hex;
  }
  return out;
}

// LoggedText as the oracle reads the text, without a cut.
std::string ExpectedLoggedText(Utf8Oracle& oracle, const std::string& text) {
  std::string expected;
  for (size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const size_t length = oracle.CharacterLength(text, at, code);
    if (length == 0) {
      expected += EscapedBytes(text.substr(at, 1));
      ++at;
      continue;
    }
    const std::string character = text.substr(at, length);
    expected += MustEscape(code) ? EscapedBytes(character) : character;
    at += length;
  }
  return expected;
}

}  // namespace

// Every code point, encoded by the C library: letters of any script stay as
// written, the controls that end, hide or reorder a line are escaped.
TEST(StringUtils, LoggedTextKeepsEveryCharacterButLineControls) {
  Utf8Oracle oracle;
  ASSERT_TRUE(oracle.Ready());
  int failures = 0;
  for (char32_t code = 0; code <= 0x10ffff && failures < 20; ++code) {
    if (code >= 0xd800 && code <= 0xdfff) continue;  // no UTF-8 form
    const std::string character = oracle.Encode(code);
    ASSERT_FALSE(character.empty()) << static_cast<uint32_t>(code);
    const std::string expected = MustEscape(code) ? EscapedBytes(character) : character;
    const std::string shown = LoggedText("<" + character + ">");
    if (shown != "<" + expected + ">") {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(code) << " shown as " << shown;
      ++failures;
    }
  }
}

// Random bytes, mostly near UTF-8 (lead and continuation bytes of every
// range, ASCII, controls): what the oracle finds malformed is escaped byte
// by byte, the rest as above; a cut never splits a character and says how
// long the text was.
TEST(StringUtils, LoggedTextAgreesWithTheOracleOnRandomBytes) {
  Utf8Oracle oracle;
  ASSERT_TRUE(oracle.Ready());
  std::mt19937 generator(20240607);
  const unsigned char kPool[] = {'a', ' ', '\\', '\n', 0x00, 0x7f, 0x80, 0x85, 0x8f, 0x90, 0x9f, 0xa0, 0xa8,
                                 0xae, 0xbf, 0xc0, 0xc1, 0xc2, 0xc3, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0,
                                 0xf4, 0xf5, 0xf8, 0xff};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t size = generator() % 12;
    for (size_t i = 0; i < size; ++i) {
      // Half the bytes from the pool, half anything.
      text += static_cast<char>(generator() % 2 ? kPool[generator() % sizeof(kPool)] : generator() % 256);
    }
    ASSERT_EQ(LoggedText(text), ExpectedLoggedText(oracle, text)) << EscapedBytes(text);

    // The shown part of a cut text is the oracle's reading of the longest
    // run of whole characters within the bound.
    const size_t bound = generator() % (size + 1);
    size_t whole = 0;
    for (size_t at = 0; at < bound;) {
      char32_t code = 0;
      at += std::max<size_t>(oracle.CharacterLength(text, at, code), 1);
      if (at <= bound) whole = at;
    }
    const std::string marker = bound < text.size() ? "...(" + std::to_string(text.size()) + " bytes)" : "";
    ASSERT_EQ(LoggedText(text, bound), ExpectedLoggedText(oracle, text.substr(0, whole)) + marker)
        << EscapedBytes(text) << " cut at " << bound;
  }
}
