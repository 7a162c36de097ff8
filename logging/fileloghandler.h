#pragma once

#include "basestdiologhandler.h"

// The log file handler (writes, batching, repeat folding and rotation come
// with the file logging work).
class FileLogHandler : public BaseStdioLogHandler {
 public:
  using BaseStdioLogHandler::BaseStdioLogHandler;
};
