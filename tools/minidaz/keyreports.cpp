/*
 * Turns a terminal's key reports into key codes with modifiers and an event, and keeps the reports
 * switched on for the life of an object. DecodeKeyReports cuts the bytes into escape sequences and
 * the text between them; ParseReport then picks a code table by the final byte and adds modifiers
 * and event. KeyReportingTerminal asks before it switches anything on, and its destructor undoes
 * only what succeeded. The two halves share no state: an unfinished report and early typing both
 * stay in strings the caller owns.
 */
#include "keyreports.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "KeyCodes.pb.h"

namespace {

constexpr char kEscape = 27;
// Report event types (2), all keys as escape codes (8, or text keys would
// report no release) and unambiguous escape codes (1).
const char kReportingOn[] = "\x1b[>11u";
// Pops the mode that kReportingOn pushed, so the terminal returns to whatever mode it had before.
const char kReportingOff[] = "\x1b[<u";
// The protocol's flags, then the device attributes.
const char kQuery[] = "\x1b[?u\x1b[c";

// Nine digits at most keep the value within int, so atoi cannot overflow. A sign, a space or an
// empty text gives the fallback.
int ParseInt(const std::string& text, int fallback) {
  if (text.empty() || text.size() > 9) return fallback;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return fallback;
  }
  return std::atoi(text.c_str());
}

// Gives at least one part, even for an empty text, so callers may index part 0 unchecked. "1;"
// gives "1" and "".
std::vector<std::string> SplitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The key code of a "CSI code u" report, 0 for keys without one here.
int CodeOfReportedKey(int code) {
  switch (code) {
    case 13:
      return zq::sd::KeyCode_Enter;
    case 9:
      return zq::sd::KeyCode_Tab;
    case 8:
    case 127:
      return zq::sd::KeyCode_Backspace;
    case 27:
      return zq::sd::KeyCode_Escape;
    default:
      break;
  }
  // Must come before the printable range, which would pass 'a' on as 97 instead of 65.
  if (code >= 'a' && code <= 'z') return code - 'a' + 'A';
  if (code >= 32 && code <= 126) return code;
  // The keypad: 0 to 9, then decimal, divide, multiply, subtract, add, enter, equal.
  if (code >= 57399 && code <= 57415) return zq::sd::KeyCode_KP_0 + (code - 57399);
  return 0;
}

// The key code of a "CSI number ~" report.
int CodeOfTildeKey(int number) {
  switch (number) {
    case 2:
      return zq::sd::KeyCode_Insert;
    case 3:
      return zq::sd::KeyCode_Delete;
    case 5:
      return zq::sd::KeyCode_PageUp;
    case 6:
      return zq::sd::KeyCode_PageDown;
    case 7:
      return zq::sd::KeyCode_Home;
    case 8:
      return zq::sd::KeyCode_End;
    default:
      break;
  }
  // F1 to F12 skip 16 and 22.
  static const int kFunctionNumbers[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  // The index is the offset from F1: 17 stands at index 5 and gives F6. This needs the F key codes
  // to be consecutive.
  for (int i = 0; i < 12; ++i) {
    if (kFunctionNumbers[i] == number) return zq::sd::KeyCode_F1 + i;
  }
  return 0;
}

// The key code of a "CSI 1 ; mods letter" report.
int CodeOfLetterKey(char letter) {
  switch (letter) {
    case 'A':
      return zq::sd::KeyCode_Up;
    case 'B':
      return zq::sd::KeyCode_Down;
    case 'C':
      return zq::sd::KeyCode_Right;
    case 'D':
      return zq::sd::KeyCode_Left;
    case 'H':
      return zq::sd::KeyCode_Home;
    case 'F':
      return zq::sd::KeyCode_End;
    case 'P':
      return zq::sd::KeyCode_F1;
    case 'Q':
      return zq::sd::KeyCode_F1 + 1;
    case 'R':
      return zq::sd::KeyCode_F1 + 2;
    case 'S':
      return zq::sd::KeyCode_F1 + 3;
    default:
      return 0;
  }
}

// One report from its parameters and final byte; code 0 when it is none.
ReportedKey ParseReport(const std::string& parameters, char final) {
  ReportedKey key;
  if (!parameters.empty() && !std::isdigit(static_cast<unsigned char>(parameters[0]))) return key;  // a reply
  const std::vector<std::string> fields = SplitOn(parameters, ';');
  // Alternate codes after a colon are ignored: "97:65" counts as 97. In "CSI A" the number is
  // absent and the letter alone decides.
  const int number = ParseInt(SplitOn(fields[0], ':')[0], 1);
  if (final == 'u') {
    key.code = CodeOfReportedKey(number);
  } else if (final == '~') {
    key.code = CodeOfTildeKey(number);
  } else {
    key.code = CodeOfLetterKey(final);
  }
  if (fields.size() > 1) {
    const std::vector<std::string> modifiers = SplitOn(fields[1], ':');
    // Modifiers are sent as 1 plus their bits: 6 gives 5, which is shift (1) and ctrl (4). An
    // empty field gives 0 bits, and bits above 8 are ignored.
    const int bits = ParseInt(modifiers[0], 1) - 1;
    if (bits > 0) {
      key.shift = (bits & 1) != 0;
      key.alt = (bits & 2) != 0;
      key.ctrl = (bits & 4) != 0;
      key.super = (bits & 8) != 0;
    }
    if (modifiers.size() > 1) key.event = ParseInt(modifiers[1], kKeyPress);
    // Code 0 makes DecodeKeyReports drop a report whose event is unknown.
    if (key.event < kKeyPress || key.event > kKeyRelease) key.code = 0;
  }
  return key;
}

}  // namespace

// The index moves only past whole items, and the erase at the end removes exactly those. From "a",
// "CSI 97;1:3u", "x", "CSI 9" come plain "a", the release of A and plain "x"; "CSI 9" stays in
// bytes.
std::vector<KeyInputPiece> DecodeKeyReports(std::string& bytes) {
  std::vector<KeyInputPiece> pieces;
  auto plain = [&](char c) {
    // Only a reported piece ends a plain one, so text on both sides of a dropped report joins up.
    if (pieces.empty() || pieces.back().reported) pieces.push_back(KeyInputPiece{});
    pieces.back().plain += c;
  };
  size_t i = 0;
  while (i < bytes.size()) {
    // An ESC that ends the bytes is plain, not a report cut off; only ESC with '[' waits for more.
    if (bytes[i] != kEscape || i + 1 >= bytes.size() || bytes[i + 1] != '[') {
      plain(bytes[i++]);
      continue;
    }
    // Parameter bytes, then one final byte.
    size_t end = i + 2;
    while (end < bytes.size() && bytes[end] >= 0x30 && bytes[end] <= 0x3f) ++end;
    if (end >= bytes.size()) break;  // cut off: wait for the rest
    const char final = bytes[end];
    ReportedKey key = ParseReport(bytes.substr(i + 2, end - i - 2), final);
    if (key.code != 0) {
      KeyInputPiece piece;
      piece.reported = true;
      piece.key = key;
      pieces.push_back(piece);
    }
    i = end + 1;
  }
  bytes.erase(0, i);
  return pieces;
}

// Every early return leaves active_ false, so the destructor then writes nothing.
KeyReportingTerminal::KeyReportingTerminal(int in, int out, int waitMs, std::string& typed) {
  if (!isatty(in) || !isatty(out)) return;
  if (write(out, kQuery, sizeof(kQuery) - 1) != static_cast<ssize_t>(sizeof(kQuery) - 1)) return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  std::string answer;
  bool reports = false;
  bool attributes = false;
  while (!attributes) {
    // Worked out anew each round, so many small reads cannot stretch the wait beyond waitMs.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{in, POLLIN, 0};
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) break;
    char buffer[256];
    const ssize_t count = read(in, buffer, sizeof(buffer));
    if (count <= 0) break;
    answer.append(buffer, static_cast<size_t>(count));
    // Take out the replies ("CSI ? flags u", "CSI ? attributes c"); keep the rest.
    for (size_t at = answer.find("\x1b[?"); at != std::string::npos; at = answer.find("\x1b[?", at)) {
      size_t end = at + 3;
      while (end < answer.size() &&
             (std::isdigit(static_cast<unsigned char>(answer[end])) || answer[end] == ';'))
        ++end;
      // A reply cut off here stays in answer; after the next read the search starts again from the
      // front and finds it whole.
      if (end >= answer.size()) break;
      if (answer[end] == 'u') reports = true;
      if (answer[end] == 'c') attributes = true;
      if (answer[end] == 'u' || answer[end] == 'c') {
        answer.erase(at, end + 1 - at);
      } else {
        at = end;
      }
    }
  }
  // Comes before the check for reports, so early typing is kept for terminals without them too.
  typed += answer;
  if (!reports) return;
  if (write(out, kReportingOn, sizeof(kReportingOn) - 1) != static_cast<ssize_t>(sizeof(kReportingOn) - 1))
    return;
  out_ = out;
  active_ = true;
}

KeyReportingTerminal::~KeyReportingTerminal() {
  if (active_) (void)!write(out_, kReportingOff, sizeof(kReportingOff) - 1);
}
