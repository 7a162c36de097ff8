#pragma once

#include <string>
#include <vector>

// Byte-wise string helpers shared across the program.

// True when prefix is strictly shorter than text and text begins with it.
bool StartsWith(const std::string& text, const std::string& prefix);
// Removes the prefix when StartsWith holds.
bool StripPrefix(std::string& text, const std::string& prefix);
// Replaces every occurrence of from (not empty) by to; inserted text is not searched again.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);
// Moves the first occurrence of substring to position of the shortened text.
bool MoveSubstring(std::string& text, const std::string& substring, size_t position);
std::string ToLower(const std::string& text);
std::vector<std::string> Split(const std::string& text, const std::string& delimiter, bool keepEmpty);
std::vector<std::string> SplitLines(const std::string& text, bool keepLineEnds);
// Command-line style tokens: double quotes group, backslash-space escapes a blank.
std::vector<std::string> Tokenize(const std::string& text);
// Text from a peer made safe for one line: bytes outside printable ASCII,
// blanks and backslashes escaped as \xHH, cut after maxLength bytes of the
// original (the cut is marked with the whole length).
std::string PrintableText(const std::string& text, size_t maxLength);
// How much of an outside value a log line shows.
constexpr size_t kLoggedTextLength = 1024;
// An outside value (a name, a setting, a path) as a log line shows it: as
// PrintableText, but blanks stay, so a value cannot start a line of its own.
std::string LoggedText(const std::string& text, size_t maxLength = kLoggedTextLength);
