#pragma once

#include <atomic>
#include <cstdio>
#include <ostream>

#include "loghandler.h"

// A handler that writes to a C stream.
class BaseStdioLogHandler : public LogHandler {
 public:
  BaseStdioLogHandler(Logger* owner, int target) : LogHandler(owner, target) {}
  ~BaseStdioLogHandler() override = default;

  // ANSI colour sequence for the index, nothing when colour is off.
  void WriteAnsiColor(std::ostream& out, int color) const;

 protected:
  // The console form of a record (prefix, level colour, text, newline);
  // false when the record produces no output.
  bool FormatConsoleLine(std::ostream& out, const LogRecord& record) const;

  std::atomic<FILE*> stream_{nullptr};
};
