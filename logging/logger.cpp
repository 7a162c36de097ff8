#include "logger.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "consolewriter.h"
#include "fileloghandler.h"
#include "loghandler.h"
#include "stdiologhandler.h"

namespace {

// A delivery this thread is inside, on Deliver's stack (a handler may log
// while it writes, so they nest): each handler of the snapshot from `at` on
// carries a busy mark of this thread, and the one at `at` is being written
// (removing it from inside its own write must not wait for itself).
struct Delivery {
  const std::vector<LogHandler*>* snapshot;
  size_t at;
  const Delivery* outer;
};
// The innermost; a plain pointer, so that it outlives the thread's objects
// (static objects may log while the process ends).
thread_local const Delivery* tl_delivery = nullptr;

// The busy marks this thread holds on the handler.
int MarksOfThisThread(const LogHandler* handler) {
  int marks = 0;
  for (const Delivery* delivery = tl_delivery; delivery != nullptr; delivery = delivery->outer) {
    marks += static_cast<int>(std::count(delivery->snapshot->begin() + static_cast<std::ptrdiff_t>(delivery->at),
                                         delivery->snapshot->end(), handler));
  }
  return marks;
}

// Each thread formats in a buffer of its own.
constexpr size_t kFormatBufferSize = 4096;
thread_local char tl_buffer[kFormatBufferSize];

// Formats into the thread's buffer, or a heap buffer for long texts.
void FormatMessage(std::string& out, const char* format, va_list args) {
  size_t size = kFormatBufferSize;
  char* buffer = tl_buffer;
  char* heap = nullptr;
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    int needed = vsnprintf(buffer, size, format, copy);
    va_end(copy);
    buffer[size - 1] = '\0';
    size_t newSize;
    if (needed < 0) {
      newSize = size * 2;
    } else if (static_cast<size_t>(needed) >= size) {
      newSize = static_cast<size_t>(needed) + 1;
    } else {
      out.assign(buffer, static_cast<size_t>(needed));
      break;
    }
    char* grown = static_cast<char*>(heap == nullptr ? malloc(newSize) : realloc(heap, newSize));
    if (grown == nullptr) {
      ConsoleWriter::Get().Write(STDERR_FILENO, "*** out of memory allocating log buffer\n");
      out = format;
      break;
    }
    heap = grown;
    buffer = heap;
    size = newSize;
  }
  free(heap);
}

}  // namespace

Logger::Logger(bool createDefaults) { Reset(createDefaults); }

namespace {
// Set once the process-wide logger is gone: static objects destroyed after
// it may still log, and must find no logger rather than a dead one.
std::atomic<bool> g_processLoggerDestroyed{false};
// The process-wide logger once made, whose level LogLevelGate mirrors.
std::atomic<const Logger*> g_processLogger{nullptr};
}  // namespace

Logger::~Logger() {
  Reset(false);
  if (this == Logger::Get()) {
    g_processLoggerDestroyed = true;
    LogLevelGate::processLevel.store(LOG_LEVEL_FATAL - 1);
  }
}

Logger* Logger::Get() {
  static Logger logger(true);
  // Made at LOG_LEVEL_INFO, the gate's first value: from here on the gate
  // follows every change of its level. A child forked from here on lets go
  // of what the parent's other threads held in it.
  static const bool marked =
      (g_processLogger.store(&logger),
       pthread_atfork(nullptr, nullptr, [] { if (!g_processLoggerDestroyed) logger.AfterForkInChild(); }), true);
  (void)marked;
  return g_processLoggerDestroyed ? nullptr : &logger;
}

int Logger::SetLevel(int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  return StoreLevel(level);
}

int Logger::StoreLevel(int level) {
  const int before = level_.exchange(level);
  if (g_processLogger.load() == this && !g_processLoggerDestroyed) LogLevelGate::processLevel.store(level);
  return before;
}

void Logger::Reset(bool createDefaults) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    StoreLevel(LOG_LEVEL_INFO);
  }
  SetFilter(LogFilter());  // the previous filter dies with the returned copy
  // Console output that was dropped goes into the log file while it is
  // still listed.
  for (const std::shared_ptr<LogHandler>& h : GetHandlers()) {
    if (auto* console = dynamic_cast<StdioLogHandler*>(h.get())) console->ReportDroppedOutput();
  }
  std::vector<std::shared_ptr<LogHandler>> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(handlers_);
  }
  for (const std::shared_ptr<LogHandler>& h : taken) WaitUntilIdle(h.get());
  taken.clear();
  if (createDefaults) {
    if (FindHandler(LOG_TARGET_STDOUT) == nullptr) AddHandler(CreateLogHandler(this, LOG_TARGET_STDOUT));
    if (FindHandler(LOG_TARGET_STDERR) == nullptr) AddHandler(CreateLogHandler(this, LOG_TARGET_STDERR));
  }
}

bool Logger::AddHandler(std::shared_ptr<LogHandler> handler) {
  if (handler == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<LogHandler>& h : handlers_) {
    if (h == handler) return false;
  }
  handlers_.push_back(std::move(handler));
  return true;
}

std::shared_ptr<LogHandler> Logger::FindHandler(int target) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<LogHandler>& h : handlers_) {
    if (h->GetTarget() == target) return h;
  }
  return nullptr;
}

std::shared_ptr<LogHandler> Logger::GetOrCreateHandler(int target) {
  std::shared_ptr<LogHandler> h = FindHandler(target);
  if (h != nullptr) return h;
  h = CreateLogHandler(this, target);
  if (h == nullptr) return nullptr;
  {
    // Another thread may have added one meanwhile: that one wins.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::shared_ptr<LogHandler>& listed : handlers_) {
      if (listed->GetTarget() == target) return listed;
    }
    handlers_.push_back(h);
  }
  return h;
}

std::shared_ptr<FileLogHandler> Logger::GetOrCreateFileHandler() {
  return std::dynamic_pointer_cast<FileLogHandler>(GetOrCreateHandler(LOG_TARGET_FILE));
}

bool Logger::RemoveHandler(const LogHandler* handler) {
  if (handler == nullptr) return false;
  std::shared_ptr<LogHandler> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
      if (it->get() == handler) {
        removed = std::move(*it);
        handlers_.erase(it);
        break;
      }
    }
  }
  if (removed == nullptr) return false;
  WaitUntilIdle(handler);
  return true;
}

std::vector<std::shared_ptr<LogHandler>> Logger::GetHandlers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_;
}

LogFilter Logger::SetFilter(LogFilter filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  LogFilter previous = filter_;
  filter_ = std::move(filter);
  return previous;
}

std::vector<LogHandler*> Logger::TakeSnapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LogHandler*> snapshot;
  snapshot.reserve(handlers_.size());
  for (const std::shared_ptr<LogHandler>& h : handlers_) {
    h->busy_.fetch_add(1);
    snapshot.push_back(h.get());
  }
  return snapshot;
}

void Logger::WaitUntilIdle(const LogHandler* handler) {
  int own = 0;
  for (const Delivery* delivery = tl_delivery; delivery != nullptr; delivery = delivery->outer) {
    if ((*delivery->snapshot)[delivery->at] == handler) ++own;
  }
  while (handler->busy_.load() > own) std::this_thread::yield();
}

void Logger::AfterForkInChild() {
  // Nothing forks while holding the lock: if it is held, a thread of the
  // parent held it, and never lets go here.
  new (&mutex_) std::mutex;
  for (const std::shared_ptr<LogHandler>& h : handlers_) {
    // The marks of the parent's other threads never come down here. (A
    // page written in the child is copied: a child that calls exec at once
    // writes no more than it must.)
    const int marks = MarksOfThisThread(h.get());
    if (h->busy_.load() != marks) h->busy_.store(marks);
    h->AfterForkInChild();
  }
}

void Logger::Deliver(const LogRecord& record) {
  LogFilter filter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    filter = filter_;
  }
  bool deliver = !filter || filter(record);
  if (deliver) {
    // Raw pointers: each stays alive while its busy mark is up.
    std::vector<LogHandler*> snapshot = TakeSnapshot();
    Delivery delivery{&snapshot, 0, tl_delivery};
    tl_delivery = &delivery;
    for (; delivery.at < snapshot.size(); ++delivery.at) {
      LogHandler* h = snapshot[delivery.at];
      if (record.userFacing || !h->IsUserFacingOnly()) h->Write(record);
      h->busy_.fetch_sub(1);
    }
    tl_delivery = delivery.outer;
  }
  if (record.level == LOG_LEVEL_FATAL) {
    {
      std::vector<std::shared_ptr<LogHandler>> handlers = GetHandlers();
      for (const std::shared_ptr<LogHandler>& h : handlers) RemoveHandler(h);
    }  // the last shares go here, before the process ends
    // The last words reach the console first, unless it takes nothing.
    ConsoleWriter::Get().Flush(std::chrono::seconds(1));
    abort();
  }
}

void LogPrintf(bool userFacing, const char* tag, const char* file, int line, const char* function,
               int level, const char* format, ...) {
  if (format == nullptr) return;
  LogRecord record;
  record.time = LogTimeNow();
  record.tag = (tag == nullptr || tag[0] == '\0') ? nullptr : tag;
  record.file = file == nullptr ? "" : file;
  record.function = function == nullptr ? "" : function;
  record.line = line;
  record.level = level;
  record.userFacing = userFacing;
  record.toStderr = level <= LOG_LEVEL_WARNING;

  va_list args;
  va_start(args, format);
  if (strcmp(format, "%s") == 0) {
    const char* text = va_arg(args, const char*);
    record.message = text == nullptr ? "" : text;
  } else {
    FormatMessage(record.message, format, args);
  }
  va_end(args);

  Logger* logger = Logger::Get();
  if (logger != nullptr) logger->Deliver(record);
}
