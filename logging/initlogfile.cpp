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
  auto* file = dynamic_cast<FileLogHandler*>(logger->FindFileHandler());
  const char* testDir = getenv("DAZ_TEST_DIR");
  if (testDir != nullptr) {
    if (file == nullptr) file = logger->GetOrCreateFileHandler();
    if (file != nullptr && file->GetFileName() == FileLogHandler::GetDefaultLogFileName()) {
      file->SetFileName(std::string(testDir) + "/DAZTests.log");
    }
  }
  if (file == nullptr) file = dynamic_cast<FileLogHandler*>(logger->GetOrCreateHandler(LOG_TARGET_FILE));
  if (file == nullptr) return;
  // An empty record opens the file (date rotation, header) and writes
  // nothing else.
  LogRecord empty;
  empty.tag = nullptr;
  empty.file = nullptr;
  empty.function = nullptr;
  empty.line = 0;
  empty.level = LOG_LEVEL_FATAL;
  file->Write(empty);
}
