#pragma once

#include "logger.h"

// Messages found by helper functions carry the name of the public function
// they work for.
#define DD_LOG_FROM(function, level, ...)                                                  \
  do {                                                                                     \
    Logger* dd_logger_ = Logger::Get();                                                    \
    if (dd_logger_ != nullptr && dd_logger_->GetLevel() >= (level))                        \
      LogPrintf(false, "", __FILE__, __LINE__, (function), (level), __VA_ARGS__);          \
  } while (0)

// User-facing and emitted whatever the level.
#define DD_REPORT_FROM(function, level, ...) LogPrintf(true, "", __FILE__, __LINE__, (function), (level), __VA_ARGS__)
