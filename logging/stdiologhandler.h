#pragma once

#include "basestdiologhandler.h"

// Console handler for a standard stream that is not a terminal: colour
// only when ZQLOG_COLOR asks for it.
class StdioLogHandler : public BaseStdioLogHandler {
 public:
  StdioLogHandler(Logger* owner, int target);
  ~StdioLogHandler() override;

  void Write(const LogRecord& record) override;

  // Says in the owner's log file how much of this stream's output was
  // dropped and not reported yet (the program is ending).
  void ReportDroppedOutput();

 protected:
  // Shared with the terminal handler, which differs only in its colour default.
  StdioLogHandler(Logger* owner, int target, bool defaultColor);
};
