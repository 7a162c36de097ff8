#include "stringutils.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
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

std::string Escaped(const std::string& text, size_t maxLength, bool keepBlanks) {
  std::string shown;
  const size_t length = std::min(text.size(), maxLength);
  shown.reserve(length);
  char escaped[5];
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c > ' ' || (keepBlanks && c == ' ')) && c < 0x7f && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      shown += escaped;
    }
  }
  if (length < text.size()) shown += "...(" + std::to_string(text.size()) + " bytes)";
  return shown;
}

}  // namespace

std::string PrintableText(const std::string& text, size_t maxLength) {
  return Escaped(text, maxLength, false);
}

std::string LoggedText(const std::string& text, size_t maxLength) { return Escaped(text, maxLength, true); }
