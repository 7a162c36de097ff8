#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "capturinghandler.h"
#include "logger.h"

// Captures every log record at the given level for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(int level = LOG_LEVEL_TRACE) {
    logger_ = Logger::Get();
    logger_->Reset(false);
    handler_ = new CapturingHandler(logger_);
    logger_->AddHandler(handler_);
    logger_->SetLevel(level);
  }
  ~LogCapture() { logger_->Reset(true); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void SetLevel(int level) { logger_->SetLevel(level); }
  std::vector<LogRecord> Records() { return handler_->Records(); }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : handler_->Records()) out.push_back(r.message);
    return out;
  }
  bool Contains(const std::string& message) {
    for (const auto& m : Messages())
      if (m == message) return true;
    return false;
  }
  // The whole log as lines, for failure output.
  std::string Dump() {
    std::string out;
    for (const auto& m : Messages()) out += "  " + m + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(handler_->mutex);
    handler_->records.clear();
  }

 private:
  Logger* logger_ = nullptr;
  CapturingHandler* handler_ = nullptr;
};
