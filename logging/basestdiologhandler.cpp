/*
 * Builds the console text of a log record in the caller's stream: an optional prefix, then the
 * message in its level's colour, each closed by a colour reset.
 */
#include "basestdiologhandler.h"

#include "logger.h"
#include "process.h"

void BaseStdioLogHandler::WriteAnsiColor(std::ostream& out, int color) const {
  if (!color_) return;
  static const char* const kParams[] = {"", "1;37", "2", "35", "1;34", "1;30", "1;33", "1;31"};
  // An index outside 0 to 7 acts like 0 and gives the reset "\x1b[m"; 3 gives "\x1b[35m".
  const char* params = (color >= 0 && color <= 7) ? kParams[color] : "";
  out << "\x1b[" << params << "m";
}

bool BaseStdioLogHandler::FormatConsoleLine(std::ostream& out, const LogRecord& record) const {
  if (record.IsEmpty()) return false;
  if (!record.userFacing) {
    WriteAnsiColor(out, LOG_COLOR_MAGENTA);
    if (record.tag != nullptr) out << record.tag << " ";
    if (IsLogLevelEnabled(LOG_LEVEL_VERBOSE)) {
      out << static_cast<unsigned>(GetCurrentPid()) << " ";
    }
    out << LevelLetter(record.level) << " ";
    WritePlace(out, record);
    WriteAnsiColor(out, LOG_COLOR_NORMAL);
  }
  WriteAnsiColor(out, LevelColor(record.level));
  // User-facing records carry no prefix, so levels below LOG_LEVEL_INFO are named in words.
  if (record.userFacing && record.level < LOG_LEVEL_INFO) {
    out << LevelName(record.level) << ": ";
  }
  out << record.message << "\n";
  WriteAnsiColor(out, LOG_COLOR_NORMAL);
  return true;
}
