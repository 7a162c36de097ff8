/*
 * Turns a record's level into a letter, name or colour, formats the bracketed place in a log line,
 * and picks the handler class for a target. WritePlace chooses between a file form and a function
 * form, and the latter gets its text from ShortFunctionName. These formatting helpers are static
 * and keep no state; ReadColorSetting is what changes a handler here.
 */
#include "loghandler.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "consolewriter.h"
#include "fileloghandler.h"
#include "osutils.h"
#include "stdiologhandler.h"
#include "terminalloghandler_posix.h"

const char* LogHandler::LevelLetter(int level) {
  static const char* const kLetters[] = {"F", "E", "W", "I", "V", "T"};
  return (level >= 0 && level <= 5) ? kLetters[level] : "?";
}

const char* LogHandler::LevelName(int level) {
  static const char* const kNames[] = {"FATAL", "error", "warning", "info", "verbose", "trace"};
  return (level >= 0 && level <= 5) ? kNames[level] : "???";
}

// Levels 0 and 1 share bright red with any value outside the range.
LogColor LogHandler::LevelColor(int level) {
  switch (level) {
    case 2: return LOG_COLOR_YELLOW;
    case 3: return LOG_COLOR_NORMAL;
    case 4: return LOG_COLOR_BRIGHT_BLUE;
    case 5: return LOG_COLOR_DARK_GRAY;
    default: return LOG_COLOR_BRIGHT_RED;
  }
}

void LogHandler::WritePlace(std::ostream& out, const LogRecord& record) {
  // The cast makes a negative level a huge number, so only 0 and 1 take the file form.
  if (static_cast<unsigned>(record.level) <= 1u) {
    WriteFilePlace(out, record);
  } else {
    WriteFunctionPlace(out, record);
  }
}

void LogHandler::WriteFilePlace(std::ostream& out, const LogRecord& record) {
  out << "[";
  if (record.file != nullptr) {
    out << GetBaseName(record.file) << ":" << record.line;
  } else {
    out << (record.function != nullptr ? record.function : "???");
  }
  out << "] ";
}

void LogHandler::WriteFunctionPlace(std::ostream& out, const LogRecord& record) {
  out << "[" << ShortFunctionName(record, 16) << "] ";
}

// Prefers the scope just before the last "::": "ns::Logger::Write" has p1 = 10 and p2 = 2, so
// substr(4, 6) gives "Logger".
std::string LogHandler::ShortFunctionName(const LogRecord& record, size_t maxLength) {
  std::string s = record.function != nullptr ? record.function : "";
  size_t p1 = s.size() >= 2 ? s.rfind("::") : std::string::npos;
  if (p1 != std::string::npos) {
    // With p1 at 0, p1 - 1 would wrap round and the search would find the same "::" again.
    size_t p2 = p1 == 0 ? std::string::npos : s.rfind("::", p1 - 1);
    // A "::" overlapping the last one (":::") does not count as an earlier one.
    if (p2 != std::string::npos && p2 + 2 > p1) {
      p2 = p2 == 0 ? std::string::npos : s.rfind("::", p2 - 1);
      if (p2 != std::string::npos && p2 + 2 > p1) p2 = std::string::npos;
    }
    std::string part = p2 != std::string::npos ? s.substr(p2 + 2, p1 - p2 - 2) : s.substr(0, p1);
    return part.substr(0, maxLength);
  }
  if (s == "TestBody" || s.find("lambda") != std::string::npos || s.find("operator") != std::string::npos) {
    std::string result;
    if (record.file != nullptr && record.file[0] != '\0') {
      result = GetBaseName(record.file).substr(0, maxLength) + ":";
    }
    // The limit cuts only the file name, so the colon and line number can exceed maxLength.
    return result + std::to_string(record.line);
  }
  return s.substr(0, maxLength);
}

bool LogHandler::ReadColorSetting() {
  const char* value = getenv("ZQLOG_COLOR");
  if (value == nullptr) return false;
  // Matching is exact: "OFF" or an empty value turns colour on. When unset, color_ stays as it
  // was.
  color_ = !(strcmp(value, "0") == 0 || strcmp(value, "off") == 0 || strcmp(value, "no") == 0 ||
             strcmp(value, "false") == 0);
  return true;
}

std::unique_ptr<LogHandler> CreateLogHandler(Logger* owner, int target) {
  switch (target) {
    case LOG_TARGET_STDOUT:
      // A stream redirected to a file or pipe is no terminal and gets the plain handler.
      if (isatty(fileno(stdout))) return std::make_unique<TerminalLogHandler>(owner, target);
      return std::make_unique<StdioLogHandler>(owner, target);
    case LOG_TARGET_STDERR:
      if (isatty(fileno(stderr))) return std::make_unique<TerminalLogHandler>(owner, target);
      return std::make_unique<StdioLogHandler>(owner, target);
    case LOG_TARGET_FILE:
      return std::make_unique<FileLogHandler>(owner);
    default:
      ConsoleWriter::Get().Write(STDERR_FILENO, "Unknown log target " + std::to_string(target) + "\n");
      return nullptr;
  }
}
