/*
 * Compares records, recognises blank ones and reads the clock in 100-ns ticks.
 */
#include "logrecord.h"

#include <chrono>

bool LogRecord::Matches(const LogRecord& other) const {
  // Tag, file and function compare by address, not text; only message compares by content.
  return tag == other.tag && file == other.file && function == other.function &&
         line == other.line && level == other.level && message == other.message;
}

bool LogRecord::IsEmpty() const { return message.empty() && line == 0 && (file == nullptr || file[0] == '\0'); }

int64_t LogTimeNow() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}
