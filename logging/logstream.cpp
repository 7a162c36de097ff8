/*
 * Destruction hands the streamed text to LogPrintf.
 */
#include "logstream.h"

LogBuffer::~LogBuffer() {
  std::string text = str();
  // Passed through "%s", percent signs in text stay literal.
  LogPrintf(userFacing_ != 0, tag_, file_, line_, function_, level_, "%s", text.c_str());
}
