#include "stdiologhandler.h"

#include <cstdlib>
#include <sstream>

namespace {
// Line buffers handed to setvbuf must outlive the stream's use.
char g_stdoutBuffer[512];
char g_stderrBuffer[512];
}  // namespace

StdioLogHandler::StdioLogHandler(Logger* owner, int target) : StdioLogHandler(owner, target, false) {}

StdioLogHandler::StdioLogHandler(Logger* owner, int target, bool defaultColor)
    : BaseStdioLogHandler(owner, target) {
  FILE* stream = nullptr;
  if (target == LOG_TARGET_STDOUT) {
    stream = stdout;
    setvbuf(stream, g_stdoutBuffer, _IOLBF, sizeof(g_stdoutBuffer));
  } else if (target == LOG_TARGET_STDERR) {
    stream = stderr;
    setvbuf(stream, g_stderrBuffer, _IOLBF, sizeof(g_stderrBuffer));
  } else {
    abort();
  }
  stream_ = stream;
  if (!ReadColorSetting()) color_ = defaultColor;
}

StdioLogHandler::~StdioLogHandler() = default;

void StdioLogHandler::Write(const LogRecord& record) {
  FILE* stream = stream_.load();
  if (stream == nullptr) return;
  if ((target_ == LOG_TARGET_STDERR) != record.toStderr) return;
  std::ostringstream line;
  if (!FormatConsoleLine(line, record)) return;
  // One fputs per line, so lines of different threads do not mix.
  if (fputs(line.str().c_str(), stream) == EOF) {
    stream_ = nullptr;
    return;
  }
  fflush(stream);
}
