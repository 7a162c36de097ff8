#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capturinghandler.h"
#include "logger.h"

// A fixture whose logger keeps every record (at every level) for checks.
class LogCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger = Logger::Get();
    logger->Reset(false);
    logger->SetLevel(LOG_LEVEL_TRACE);
    capture = new CapturingHandler(logger);
    logger->AddHandler(capture);
  }
  void TearDown() override { logger->Reset(true); }

  std::vector<LogRecord> Records() { return capture->Records(); }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(capture->mutex);
    capture->records.clear();
  }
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
};
