#pragma once

#include <memory>

#include "logger.h"

class LogHandler;

// While it lives, every record goes to a private standard-error handler and
// to nothing else (the logger's own handlers, the file included, see none).
class LogRedirectGuard {
 public:
  explicit LogRedirectGuard(Logger* logger);
  ~LogRedirectGuard();
  LogRedirectGuard(const LogRedirectGuard&) = delete;
  LogRedirectGuard& operator=(const LogRedirectGuard&) = delete;

 private:
  Logger* logger_;
  std::shared_ptr<LogHandler> handler_;
  LogFilter previous_;
};

// Gives the process a file handler (in the test directory when DAZ_TEST_DIR
// is set) and opens the log file at once; what opening it reports goes to
// standard error.
void InitLogFile();
