#include "stdiologhandler.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include "consolewriter.h"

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
  // One piece per line, so lines of different threads do not mix; the
  // writer queues it, so a stream nobody reads costs this thread at most
  // one bounded wait. The stream's own buffer is passed by, so nothing is
  // left in it for a flush at exit to block on. A stream that failed still
  // gets its lines: the writer counts them as dropped.
  bool reportDue = false;
  ConsoleWriter::Get().Write(fileno(stream), line.str(), &reportDue);
  if (reportDue) LogConsoleDropReport(owner_, fileno(stream), false);
}

void StdioLogHandler::ReportDroppedOutput() {
  FILE* stream = stream_.load();
  if (stream != nullptr) LogConsoleDropReport(owner_, fileno(stream), true);
}
