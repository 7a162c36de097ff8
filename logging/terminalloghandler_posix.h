#pragma once

#include "stdiologhandler.h"

// Console handler for a standard stream that is a terminal: coloured with
// ANSI sequences unless ZQLOG_COLOR turns colour off.
class TerminalLogHandler : public StdioLogHandler {
 public:
  TerminalLogHandler(Logger* owner, int target) : StdioLogHandler(owner, target, true) {}
};
