#pragma once

#include <mutex>
#include <vector>

#include "loghandler.h"

// Test handler that keeps a copy of every record it receives.
class CapturingHandler : public LogHandler {
 public:
  explicit CapturingHandler(Logger* owner, int target = 7) : LogHandler(owner, target) {}
  void Write(const LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(record);
  }
  std::vector<LogRecord> Records() {
    std::lock_guard<std::mutex> lock(mutex);
    return records;
  }
  std::mutex mutex;
  std::vector<LogRecord> records;
};
