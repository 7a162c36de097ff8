#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

#include "logrecord.h"

class Logger;

// Colour indices shared by all handlers.
enum LogColor : int {
  LOG_COLOR_NORMAL = 0,
  LOG_COLOR_BRIGHT_WHITE = 1,
  LOG_COLOR_DIM = 2,
  LOG_COLOR_MAGENTA = 3,
  LOG_COLOR_BRIGHT_BLUE = 4,
  LOG_COLOR_DARK_GRAY = 5,
  LOG_COLOR_YELLOW = 6,
  LOG_COLOR_BRIGHT_RED = 7,
};

// Turns records into output. Deleted through the base by its logger.
class LogHandler {
 public:
  LogHandler(Logger* owner, int target) : owner_(owner), target_(target) {}
  virtual ~LogHandler() = default;
  LogHandler(const LogHandler&) = delete;
  LogHandler& operator=(const LogHandler&) = delete;

  virtual void Write(const LogRecord& record) = 0;

  // Runs in a child forked from this process while the handler is listed
  // in the process-wide logger, on the child's one thread, before fork
  // returns there: lets go of what a thread of the parent may have held in
  // the handler at the fork, without waiting for anything.
  virtual void AfterForkInChild() {}

  int GetTarget() const { return target_; }
  bool GetColor() const { return color_; }
  void SetColor(bool color) { color_ = color; }
  bool IsUserFacingOnly() const { return userFacingOnly_; }
  void SetUserFacingOnly(bool only) { userFacingOnly_ = only; }

  static const char* LevelLetter(int level);
  static const char* LevelName(int level);
  static LogColor LevelColor(int level);
  static void WritePlace(std::ostream& out, const LogRecord& record);
  static void WriteFilePlace(std::ostream& out, const LogRecord& record);
  static void WriteFunctionPlace(std::ostream& out, const LogRecord& record);
  static std::string ShortFunctionName(const LogRecord& record, size_t maxLength);

  // Applies ZQLOG_COLOR; true when the variable is set.
  bool ReadColorSetting();

 protected:
  Logger* const owner_;  // the logger it was made for; not owned
  int target_;
  std::atomic<bool> color_{false};
  std::atomic<bool> userFacingOnly_{false};

 private:
  friend class Logger;
  std::atomic<int> busy_{0};  // writes in progress (see Logger::RemoveHandler)
};

// Picks the handler class for a target; null (with a message on standard
// error) for an unknown one.
std::unique_ptr<LogHandler> CreateLogHandler(Logger* owner, int target);
