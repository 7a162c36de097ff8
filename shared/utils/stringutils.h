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
// The parts with the separator between each two, empty parts included:
// {"", "b"} gives ", b", so an empty name still shows where it stands.
std::string Join(const std::vector<std::string>& parts, const std::string& separator);
std::vector<std::string> SplitLines(const std::string& text, bool keepLineEnds);
// Command-line style tokens: double quotes group, backslash-space escapes a blank.
std::vector<std::string> Tokenize(const std::string& text);
// Text from a peer made safe for one token of a line: bytes outside
// printable ASCII, blanks and backslashes escaped as \xHH, cut after
// maxLength bytes of the original (the cut is marked with the whole length).
// For type names and other identifiers, which are ASCII.
std::string PrintableText(const std::string& text, size_t maxLength);
// How much of a type name from a peer (a request's, an event's, a
// message's) a log line or an error reply shows through PrintableText.
constexpr size_t kShownTypeNameLength = 200;
// How much of an outside value a log line shows.
constexpr size_t kLoggedTextLength = 1024;
// An outside value (a name, a setting, a path) as a log line shows it, so
// that it cannot start, end or hide a line: control characters (C0, DEL,
// C1), the backslash, the line and paragraph separators, the bidirectional
// controls, the invisible format characters (zero-width characters and
// joiners, byte order mark, soft hyphen, tag characters) and bytes that are
// not well-formed UTF-8 are escaped as \xHH; blanks and UTF-8 letters stay
// as written. Cut after at most maxLength
// bytes of the original, on a character boundary, and marked as above.
std::string LoggedText(const std::string& text, size_t maxLength = kLoggedTextLength);
// A message of several lines whose line breaks are its own but whose lines
// quote outside text (a parser's messages quote what they stopped at): each
// line as LoggedText shows it, the line breaks kept.
std::string LoggedLines(const std::string& text);
