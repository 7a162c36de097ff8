#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "functionname.h"
#include "logrecord.h"

class LogHandler;
class FileLogHandler;

using LogFilter = std::function<bool(const LogRecord&)>;

// The process-wide logger: level, optional filter and the handlers that
// receive every record. It shares the handlers in its list with whoever
// asked for one (Find*, GetOrCreate*, GetHandlers): a handler removed by one
// thread lives on until every other thread that holds it lets it go.
//
// Threads. Any thread may log and change the logger. mutex_ guards the
// filter and the list, for a moment at a time and never while a handler
// writes; a handler's busy count says how many deliveries are writing to it
// or about to, and removal waits for it to fall.
// Across fork: a child of a process whose threads log has only the thread
// that forked. Before fork returns in the child, the process-wide logger
// takes its lock for free and each listed handler's busy count for the
// marks of that thread alone, and has each handler do the like for its own
// (LogHandler::AfterForkInChild): nothing the child calls waits for a
// thread of the parent. The logger takes nothing before a fork (a file
// handler takes only its lock on the C library's time-zone code, held for
// one conversion at a time), so a fork never waits for a write, and a
// child that calls exec at once pays only these resets.
class Logger {
 public:
  explicit Logger(bool createDefaults);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process-wide logger, created on first use.
  static Logger* Get();

  void Reset(bool createDefaults);

  int GetLevel() const { return level_.load(std::memory_order_relaxed); }
  // The level before.
  int SetLevel(int level);

  // Shares the handler (false for null or one listed already). There is no
  // raw-pointer form: taking over a handler someone else shares would make a
  // second owner.
  bool AddHandler(std::shared_ptr<LogHandler> handler);
  std::shared_ptr<LogHandler> FindHandler(int target);
  std::shared_ptr<LogHandler> FindFileHandler() { return FindHandler(LOG_TARGET_FILE); }
  std::shared_ptr<LogHandler> GetOrCreateHandler(int target);
  std::shared_ptr<FileLogHandler> GetOrCreateFileHandler();
  // Unlinks the handler and drops the logger's share of it. Returns once no
  // other thread is still writing to it, so unless someone else holds it,
  // it is gone (a file handler has written out its batch) on return.
  bool RemoveHandler(const LogHandler* handler);
  bool RemoveHandler(const std::shared_ptr<LogHandler>& handler) { return RemoveHandler(handler.get()); }
  std::vector<std::shared_ptr<LogHandler>> GetHandlers();

  LogFilter SetFilter(LogFilter filter);

  // Delivery of one record; used by LogPrintf.
  void Deliver(const LogRecord& record);

 private:
  // The listed handlers, each marked busy until Deliver has written to it:
  // a handler is unlinked and then waited for before the list lets it go.
  std::vector<LogHandler*> TakeSnapshot();
  void WaitUntilIdle(const LogHandler* handler);
  // In a child forked from this process, before anything else runs there.
  void AfterForkInChild();

  // Sets level_, and the copy IsLogLevelEnabled reads when this is the
  // process-wide logger; the level before.
  int StoreLevel(int level);

  std::mutex mutex_;
  std::atomic<int> level_{LOG_LEVEL_INFO};             // written under mutex_
  LogFilter filter_;                                   // guarded by mutex_
  std::vector<std::shared_ptr<LogHandler>> handlers_;  // guarded by mutex_
};

// The one logging call of the program. The caller tests the level first.
void LogPrintf(bool userFacing, const char* tag, const char* file, int line, const char* function,
               int level, const char* format, ...) __attribute__((format(printf, 7, 8)));

namespace LogLevelGate {
// The process-wide logger's level, kept beside it so that the test below
// is one load on paths that run for every message. It equals that
// logger's level from the start (LOG_LEVEL_INFO, also before the logger is
// made on first use) and is below every level once the logger is gone.
inline std::atomic<int> processLevel{LOG_LEVEL_INFO};
}  // namespace LogLevelGate

// True when the process-wide logger would emit a message of this level; for
// work that is not itself a log call's argument.
inline bool IsLogLevelEnabled(int level) {
  return LogLevelGate::processLevel.load(std::memory_order_relaxed) >= level;
}

// Test the level, then log with this site's file and line under the given
// function name (helpers log under the public function they work for).
#define ZQ_LOG_FROM(userFacing, level, function, ...)                                         \
  do {                                                                                      \
    if (IsLogLevelEnabled(level))                                                           \
      LogPrintf((userFacing), "", __FILE__, __LINE__, (function), (level), __VA_ARGS__);    \
  } while (0)

// Call-site helpers: test the level, then log with this site's file, line
// and "Class::Method".
#define ZQ_LOG_IF_LEVEL(userFacing, level, ...) ZQ_LOG_FROM(userFacing, level, ZQ_FUNCTION, __VA_ARGS__)

#define LOG_FATAL(...) ZQ_LOG_IF_LEVEL(false, LOG_LEVEL_FATAL, __VA_ARGS__)
#define LOG_ERROR(...) ZQ_LOG_IF_LEVEL(false, LOG_LEVEL_ERROR, __VA_ARGS__)
#define LOG_WARNING(...) ZQ_LOG_IF_LEVEL(false, LOG_LEVEL_WARNING, __VA_ARGS__)
#define LOG_INFO(...) ZQ_LOG_IF_LEVEL(false, LOG_LEVEL_INFO, __VA_ARGS__)
#define LOG_VERBOSE(...) ZQ_LOG_IF_LEVEL(false, LOG_LEVEL_VERBOSE, __VA_ARGS__)
#define LOG_TRACE(...) ZQ_LOG_IF_LEVEL(false, LOG_LEVEL_TRACE, __VA_ARGS__)

// Messages meant for the user (bad options, manifest errors, ...).
#define LOG_USER_ERROR(...) ZQ_LOG_IF_LEVEL(true, LOG_LEVEL_ERROR, __VA_ARGS__)
#define LOG_USER_WARNING(...) ZQ_LOG_IF_LEVEL(true, LOG_LEVEL_WARNING, __VA_ARGS__)
#define LOG_USER_INFO(...) ZQ_LOG_IF_LEVEL(true, LOG_LEVEL_INFO, __VA_ARGS__)

// Logged whatever the verbosity (no level test at the call site).
#define LOG_ALWAYS(userFacing, level, ...) \
  LogPrintf((userFacing), "", __FILE__, __LINE__, ZQ_FUNCTION, (level), __VA_ARGS__)
