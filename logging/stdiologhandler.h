#pragma once

#include "basestdiologhandler.h"

// Console handler for a standard stream that is not a terminal: colour
// only when ZQLOG_COLOR asks for it.
class StdioLogHandler : public BaseStdioLogHandler {
 public:
  StdioLogHandler(Logger* owner, int target);
  ~StdioLogHandler() override;

  void Write(const LogRecord& record) override;

 protected:
  // Shared with the terminal handler, which differs only in its colour default.
  StdioLogHandler(Logger* owner, int target, bool defaultColor);
};
