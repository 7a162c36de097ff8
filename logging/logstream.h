#pragma once

#include <cstdlib>
#include <ostream>
#include <sstream>

#include "logger.h"

// Remembers the values of one LogPrintf call; logs the collected text when
// destroyed.
class LogBuffer : public std::stringbuf {
 public:
  LogBuffer(int userFacing, const char* tag, const char* file, int line, const char* function, int level)
      : userFacing_(userFacing), tag_(tag), file_(file), line_(line), function_(function), level_(level) {}
  ~LogBuffer() override;

 private:
  int userFacing_;
  const char* tag_;
  const char* file_;
  int line_;
  const char* function_;
  int level_;
};

// Stream-style log message, logged as one record at the end of its life.
class LogStream : public std::ostream {
 public:
  LogStream(int userFacing, const char* tag, const char* file, int line, const char* function, int level)
      : std::ostream(nullptr), buffer_(userFacing, tag, file, line, function, level) {
    rdbuf(&buffer_);
  }

 private:
  LogBuffer buffer_;
};

#define ZQ_CHECK_PREFIX "**** CHECK FAILED (aborting) **** "

// A stream for a message of the given level from this call site.
#define ZQ_LOG_STREAM(level) LogStream(0, "", __FILE__, __LINE__, ZQ_FUNCTION, (level))

// Fatal check: logs at level 0 (which aborts) when the condition is false.
#define ZQ_CHECK(condition)                                                        \
  do {                                                                             \
    if (!(condition)) {                                                            \
      Logger* zq_check_logger_ = Logger::Get();                                    \
      if (zq_check_logger_ != nullptr && zq_check_logger_->GetLevel() >= 0) {      \
        LogStream(0, "", __FILE__, __LINE__, ZQ_FUNCTION, LOG_LEVEL_FATAL) << ZQ_CHECK_PREFIX; \
      }                                                                            \
      std::abort();                                                                \
    }                                                                              \
  } while (0)
