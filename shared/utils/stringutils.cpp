#include "stringutils.h"

#include <algorithm>
#include <cctype>
#include <sstream>

bool StartsWith(const std::string& text, const std::string& prefix) {
  return prefix.size() < text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StripPrefix(std::string& text, const std::string& prefix) {
  if (!StartsWith(text, prefix)) return false;
  text.erase(0, prefix.size());
  return true;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool MoveSubstring(std::string& text, const std::string& substring, size_t position) {
  size_t pos = text.find(substring);
  if (pos == std::string::npos) return false;
  text.erase(pos, substring.size());
  if (position > text.size()) position = text.size();
  text.insert(position, substring);
  return true;
}

std::string ToLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> Split(const std::string& text, const std::string& delimiter, bool keepEmpty) {
  std::vector<std::string> fields;
  if (text.empty() || delimiter.empty()) {
    if (!text.empty()) fields.push_back(text);
    return fields;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t found = text.find(delimiter, pos);
    if (found == std::string::npos) found = text.size();
    std::string field = text.substr(pos, found - pos);
    if (!field.empty() || keepEmpty) fields.push_back(field);
    pos = found + delimiter.size();
    if (keepEmpty && pos == text.size()) {
      fields.emplace_back();
      break;
    }
  }
  return fields;
}

std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

std::vector<std::string> SplitLines(const std::string& text, bool keepLineEnds) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (keepLineEnds) {
      lines.push_back(text.substr(start, i + 1 - start));
    } else {
      size_t end = i;
      if (end > start && text[end - 1] == '\r') --end;
      lines.push_back(text.substr(start, end - start));
    }
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> Tokenize(const std::string& text) {
  std::vector<std::string> tokens;
  std::istringstream in(text);
  in >> std::ws;
  bool quoted = in.peek() == '"';
  std::string field;
  while (std::getline(in, field, quoted ? '"' : ' ')) {
    if (field.empty()) continue;
    if (quoted) {
      ReplaceAll(field, "\\ ", " ");
      while (!field.empty() && (field.back() == '\t' || field.back() == '\n' || field.back() == '\r' ||
                                field.back() == '\f' || field.back() == '\v')) {
        field.pop_back();
      }
      tokens.push_back(field);
    } else if (!tokens.empty() && !tokens.back().empty() && tokens.back().back() == '\\') {
      tokens.back().back() = ' ';
      tokens.back() += field;
    } else {
      tokens.push_back(field);
    }
    if (in.peek() == '"') {
      in.get();
      quoted = true;
    } else {
      quoted = false;
    }
  }
  return tokens;
}

namespace {

// Length of the well-formed UTF-8 character at text[i] (2 to 4 bytes, its
// code point in code), or 0: a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF or a sequence cut short.
size_t Utf8Length(const std::string& text, size_t i, char32_t& code) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;   // overlong below U+0800
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xf0) low = 0x90;   // overlong below U+10000
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) return 0;
    code = (code << 6) | (next & 0x3f);
  }
  return length;
}

// Characters that end, hide or reorder a line in some viewers although they
// are well formed: the C1 controls (NEL among them), the line and paragraph
// separators, and the format characters that show nothing themselves: the
// bidirectional marks, embeddings, overrides and isolates, the zero-width
// characters and joiners, the byte order mark, the soft hyphen, the
// invisible operators, the annotation marks and the tag characters (which
// can carry a whole hidden text). Format characters that show a sign of
// their own (the Arabic number signs, the hieroglyph joiners) stay.
bool IsLineControl(char32_t code) {
  if (code < 0x80) return false;
  if (code <= 0x9f) return true;  // C1
  if (code < 0x00ad) return false;
  if (code < 0x2000) return code == 0x00ad || code == 0x061c || code == 0x180e;
  if (code <= 0x206f) {
    return (code >= 0x200b && code <= 0x200f) || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202a && code <= 0x202e) || code >= 0x2060;
  }
  if (code < 0xfeff) return false;
  return code == 0xfeff || (code >= 0xfff9 && code <= 0xfffb) || (code >= 0x1bca0 && code <= 0x1bca3) ||
         (code >= 0x1d173 && code <= 0x1d17a) || (code >= 0xe0000 && code <= 0xe007f);
}

bool IsShownAscii(unsigned char c, bool keepBlanks) {
  return (c > ' ' || (keepBlanks && c == ' ')) && c < 0x7f && c != '\\';
}

void AppendEscaped(std::string& shown, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
  shown.append(escaped, sizeof(escaped));
}

// Escapes as \xHH every byte that could end or forge a line (and blanks
// unless keepBlanks); with keepUtf8, well-formed UTF-8 characters stay as
// written unless they are line controls. Cuts after maxLength bytes of the
// original, never inside a character.
std::string Escaped(const std::string& text, size_t maxLength, bool keepBlanks, bool keepUtf8) {
  std::string shown;
  const size_t length = std::min(text.size(), maxLength);
  shown.reserve(length);
  size_t i = 0;
  while (i < length) {
    size_t run = i;
    while (run < length && IsShownAscii(static_cast<unsigned char>(text[run]), keepBlanks)) ++run;
    shown.append(text, i, run - i);
    i = run;
    if (i == length) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t code = 0;
    const size_t character = c >= 0x80 && keepUtf8 ? Utf8Length(text, i, code) : 0;
    if (character == 0) {
      AppendEscaped(shown, c);
      ++i;
      continue;
    }
    if (i + character > length) break;
    if (IsLineControl(code)) {
      for (size_t k = 0; k < character; ++k) AppendEscaped(shown, static_cast<unsigned char>(text[i + k]));
    } else {
      shown.append(text, i, character);
    }
    i += character;
  }
  if (i < text.size()) shown += "...(" + std::to_string(text.size()) + " bytes)";
  return shown;
}

}  // namespace

std::string PrintableText(const std::string& text, size_t maxLength) {
  return Escaped(text, maxLength, false, false);
}

std::string LoggedText(const std::string& text, size_t maxLength) {
  return Escaped(text, maxLength, true, true);
}

std::string LoggedLines(const std::string& text) {
  std::string shown;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    shown += LoggedText(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return shown;
    shown += '\n';
    start = end + 1;
  }
}
