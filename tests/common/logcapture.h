#pragma once

#include <gtest/gtest.h>

#include <memory>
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
    auto handler = std::make_shared<CapturingHandler>(logger_);
    handler_ = handler.get();
    logger_->AddHandler(handler);
    logger_->SetLevel(level);
  }
  ~LogCapture() { logger_->Reset(true); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void SetLevel(int level) { logger_->SetLevel(level); }
  CapturingHandler* Handler() { return handler_; }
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
  CapturingHandler* handler_ = nullptr;  // lent by the logger
};

// A fixture whose logger keeps every record (at every level) for checks.
class LogCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<LogCapture>(LOG_LEVEL_TRACE);
    logger = Logger::Get();
    capture = log_->Handler();
  }
  void TearDown() override { log_.reset(); }

  std::vector<LogRecord> Records() { return log_->Records(); }
  void ClearLog() { log_->Clear(); }
  // The messages logged at the given level or more severe.
  std::vector<std::string> Messages(int level = LOG_LEVEL_WARNING) {
    std::vector<std::string> messages;
    for (const LogRecord& r : Records()) {
      if (r.level <= level) messages.push_back(r.message);
    }
    return messages;
  }

  Logger* logger = nullptr;
  CapturingHandler* capture = nullptr;

 private:
  std::unique_ptr<LogCapture> log_;
};
