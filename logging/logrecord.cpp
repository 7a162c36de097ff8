#include "logrecord.h"

bool LogRecord::Matches(const LogRecord& other) const {
  return tag == other.tag && file == other.file && function == other.function &&
         line == other.line && level == other.level && message == other.message;
}
