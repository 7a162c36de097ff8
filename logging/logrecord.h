#pragma once

#include <cstdint>
#include <string>

// Log levels: a message of level L is emitted when the logger's level is >= L.
enum LogLevel : int {
  LOG_LEVEL_FATAL = 0,
  LOG_LEVEL_ERROR = 1,
  LOG_LEVEL_WARNING = 2,
  LOG_LEVEL_INFO = 3,
  LOG_LEVEL_VERBOSE = 4,
  LOG_LEVEL_TRACE = 5,
};

// What a handler writes to.
enum LogTarget : int {
  LOG_TARGET_STDOUT = 0,
  LOG_TARGET_STDERR = 1,
  LOG_TARGET_FILE = 2,
};

// One log message. The three pointers refer to the call site's literals.
struct LogRecord {
  int64_t time = 0;              // 100-ns ticks since 1970-01-01 UTC
  const char* tag = nullptr;     // null when none
  const char* file = "";         // never null
  int32_t line = 0;
  const char* function = "";     // never null
  int32_t level = LOG_LEVEL_INFO;
  bool userFacing = false;
  bool toStderr = false;         // level <= 2
  std::string message;

  // Same call site and same text; time and flags are not compared.
  bool Matches(const LogRecord& other) const;
  // No text, no line and no file: handlers write nothing for it.
  bool IsEmpty() const;
};

// The system time in the unit of LogRecord::time.
int64_t LogTimeNow();
