#include "initlogfile.h"

#include <cstdlib>
#include <string>

#include "fileloghandler.h"
#include "loghandler.h"

LogRedirectGuard::LogRedirectGuard(Logger* logger)
    : logger_(logger), handler_(CreateLogHandler(logger, LOG_TARGET_STDERR)) {
  std::weak_ptr<LogHandler> weak = handler_;
  previous_ = logger_->SetFilter([logger, weak](const LogRecord& record) {
    std::shared_ptr<LogHandler> handler = weak.lock();
    if (!handler) return true;
    // Without a filter while the private handler writes, so what it logs
    // takes the normal way.
    LogFilter kept = logger->SetFilter(LogFilter());
    LogRecord copy = record;
    copy.toStderr = true;
    handler->Write(copy);
    logger->SetFilter(kept);
    return false;
  });
}

LogRedirectGuard::~LogRedirectGuard() {
  logger_->SetFilter(previous_);
  handler_.reset();
}

void InitLogFile() {
  Logger* logger = Logger::Get();
  if (logger == nullptr) return;
  LogRedirectGuard guard(logger);
  std::shared_ptr<FileLogHandler> file = logger->GetOrCreateFileHandler();
  if (file == nullptr) return;
  const char* testDir = getenv("DAZ_TEST_DIR");
  if (testDir != nullptr && file->GetFileName() == FileLogHandler::GetDefaultLogFileName()) {
    file->SetFileName(std::string(testDir) + "/DAZTests.log");
  }
  // An empty record opens the file (date rotation, header) and writes
  // nothing else.
  LogRecord empty;
  empty.file = nullptr;
  empty.function = nullptr;
  empty.level = LOG_LEVEL_FATAL;
  file->Write(empty);
}
