#include "terminalcolumns.h"

#include <utility>

namespace {

// The character that starts at text[i] and its length in bytes; a byte
// that starts no well-formed character stands for itself.
size_t NextCharacter(const std::string& text, size_t i, char32_t& code) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length = lead < 0xc0 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  if (i + length > text.size()) length = 1;
  code = length == 1 ? lead : lead & (0x7f >> length);
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) {
      code = lead;
      return 1;
    }
    code = (code << 6) | (next & 0x3f);
  }
  return length;
}

// Characters a terminal shows two columns wide: the East Asian wide and
// fullwidth ones (CJK, Hangul, kana, fullwidth forms) and the emoji.
// Counting a doubtful one wide only makes a line shorter.
bool IsWide(char32_t code) {
  static constexpr std::pair<char32_t, char32_t> kWide[] = {
      {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x23e9, 0x23f3},   {0x25fd, 0x25fe},
      {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267f, 0x267f},   {0x2693, 0x2693},   {0x26a1, 0x26a1},
      {0x26aa, 0x26ab},   {0x26bd, 0x26be},   {0x26c4, 0x26c5},   {0x26ce, 0x26ce},   {0x26d4, 0x26d4},
      {0x26ea, 0x26ea},   {0x26f2, 0x26f5},   {0x26fa, 0x26fd},   {0x2705, 0x2705},   {0x270a, 0x270b},
      {0x2728, 0x2728},   {0x274c, 0x274e},   {0x2753, 0x2757},   {0x2795, 0x2797},   {0x27b0, 0x27b0},
      {0x27bf, 0x27bf},   {0x2b1b, 0x2b1c},   {0x2b50, 0x2b55},   {0x2e80, 0x303e},   {0x3041, 0xa4cf},
      {0xa960, 0xa97f},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe10, 0xfe19},   {0xfe30, 0xfe6f},
      {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x16fe0, 0x16fe4}, {0x17000, 0x18cff}, {0x1b000, 0x1b2ff},
      {0x1f004, 0x1f004}, {0x1f0cf, 0x1f0cf}, {0x1f18e, 0x1f18e}, {0x1f191, 0x1f19a}, {0x1f200, 0x1f2ff},
      {0x1f300, 0x1f64f}, {0x1f680, 0x1f6ff}, {0x1f7e0, 0x1f7eb}, {0x1f90c, 0x1f9ff}, {0x1fa70, 0x1faff},
      {0x20000, 0x2fffd}, {0x30000, 0x3fffd}};
  if (code < kWide[0].first) return false;
  for (const auto& [first, last] : kWide) {
    if (code < first) return false;
    if (code <= last) return true;
  }
  return false;
}

}  // namespace

// The columns a terminal gives the text.
size_t Columns(const std::string& text) {
  size_t columns = 0;
  char32_t code = 0;
  for (size_t i = 0; i < text.size(); i += NextCharacter(text, i, code)) columns += 1 + IsWide(code);
  return columns;
}

// The line cut after `width` columns, never inside a character.
std::string FitWidth(const std::string& line, size_t width) {
  size_t columns = 0;
  char32_t code = 0;
  for (size_t i = 0; i < line.size();) {
    const size_t length = NextCharacter(line, i, code);
    columns += 1 + IsWide(code);
    if (columns > width) return line.substr(0, i);
    i += length;
  }
  return line;
}
