#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capturinghandler.h"
#include "fileloghandler.h"
#include "logger.h"
#include "testsupport.h"

// Set in child processes whose environment the parent chose.
constexpr const char* kChildVariable = "ZQ_LOGFILE_TEST_CHILD";

// A file handler whose limits the tests may change.
class TestFileLogHandler : public FileLogHandler {
 public:
  using FileLogHandler::FileLogHandler;
  using FileLogHandler::flushBytes_;
  using FileLogHandler::flushIntervalMs_;
  using FileLogHandler::GetLogsAtLocation;
  using FileLogHandler::lockDeadlineSeconds_;
  using FileLogHandler::lockTimeoutSeconds_;
  using FileLogHandler::lockWaitSeconds_;
};

// The process-wide logger with a capturing handler in place of the console.
class FileLogTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A file handler on the logger, writing to path.
  TestFileLogHandler* AddFileHandler(const std::string& path);
  // Removes and deletes it (which writes out what it buffers).
  void DropFileHandler(TestFileLogHandler* handler);
  // Every message the console received, in order.
  std::vector<std::string> ConsoleMessages();
  bool ConsoleHas(const std::string& message);

  Logger* logger = nullptr;
  CapturingHandler* console = nullptr;
  TempDir dir;
};

// Logs one record from a fixed call site (same pointers every time, so
// equal texts fold).
void LogAt(int line, int level, const std::string& message);

std::vector<std::string> ReadLines(const std::string& path);

// Feeds words (after a program name) through getopt_long and
// HandleLoggingOption. Words getopt does not know are collected in unknown.
bool ParseLoggingWords(const std::vector<std::string>& words, Logger* logger, bool* helpShown = nullptr,
                       std::vector<std::string>* unknown = nullptr);
