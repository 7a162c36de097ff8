#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "basestdiologhandler.h"

// Appends records to a log file that several processes may share. Lines are
// batched and written under an exclusive lock on the whole file; runs of
// identical records are folded into one line and a count. The file is copied
// to a dated name and truncated in place when it grows too large or when it
// was last written before today (a lock file beside it serialises that).
//
// Threads. Any thread may log and set the handler up: mutex_ guards the
// fields below and the stream, also while a batch is written out or the
// file rotates. The file locks (the log file's, and the rotation lock on
// the lock file, which rotateLockDepth_ says this handler holds) exclude
// other open descriptions of the files, not threads.
// Across fork: in the child (AfterForkInChild) mutex_ is free and no
// rotation lock is held, whatever a thread of the parent held at the fork.
// The child shares the parent's open descriptions, and with them their
// locks, so it lets go of them, dropping what the stream buffered (the
// parent writes that), and its next write opens the files anew, as any
// other process does. A child forked from inside a file handler (by a
// handler that writes a record the file handler logs) leaves it as it is:
// the thread that forked goes on using it. The one lock a fork takes first
// is localTimeMutex_, held for one time conversion at a time.
class FileLogHandler : public BaseStdioLogHandler {
 public:
  explicit FileLogHandler(Logger* owner);
  ~FileLogHandler() override;

  void Write(const LogRecord& record) override;
  void AfterForkInChild() override;

  // The user configuration directory followed by "logfile.txt".
  static std::string GetDefaultLogFileName();

  // Writes out what is buffered, closes the file; the next record opens the
  // new name.
  void SetFileName(const std::string& path);
  std::string GetFileName();

  void SetBuffered(bool buffered);
  bool IsBuffered();

  void SetMaxSize(uint64_t maxSize);
  uint64_t GetMaxSize();

  // Today's local midnight.
  static bool GetMidnightTime(time_t* midnight);

  // True while the calling thread is inside a file handler: a record it
  // writes to one now is not written.
  static bool IsWritingOnThisThread() { return InFileLogHandlerScope::IsSet(); }

 protected:
  // Marks the calling thread as inside a file handler until the scope ends:
  // records it logs meanwhile reach the other handlers, not the file.
  class InFileLogHandlerScope {
   public:
    InFileLogHandlerScope() : previous_(inFileLogHandler_) { inFileLogHandler_ = true; }
    ~InFileLogHandlerScope() { inFileLogHandler_ = previous_; }
    InFileLogHandlerScope(const InFileLogHandlerScope&) = delete;
    InFileLogHandlerScope& operator=(const InFileLogHandlerScope&) = delete;
    static bool IsSet() { return inFileLogHandler_; }

   private:
    bool previous_;
  };
  static inline thread_local bool inFileLogHandler_ = false;

  // The local time of the moment in strftime's format; out is left as it
  // is when the clock or the zone fails.
  static void FormatLocalTime(time_t when, const char* format, char* out, size_t size);
  // Held by every call of the handlers into the C library's time-zone code
  // (localtime_r, mktime, strftime), and taken before a fork: no thread of
  // the parent is inside that code, whose own lock a forked child would
  // never get back, when the process forks.
  static std::mutex localTimeMutex_;

  // A modification time (seconds since 1970) and the full path of a log file.
  using LogFileEntry = std::pair<int64_t, std::string>;

  // The system's text for a failed open; a link refused by name.
  static std::string OpenErrorText(int error);

  // Takes mutex_; opens the file when it is closed.
  bool EnsureFile();
  // The members below run with mutex_ held.
  void FlushPending();
  bool TryEnsureFile();
  void FlushStream(const std::string& text);
  uint64_t GetCurrentFileSize();
  void WriteHeader();
  // Also the parent's files.
  void CloseFiles();
  void CloseParentFiles();

  // Rotation.
  bool TryEnsureLogRotateLockFile();
  bool RunUnderLogRotateLockFile(const std::function<void()>& action);
  void CheckLogFileSize(uint64_t extra);
  void RotateOpenLog();
  bool MakeUniqueDatedLogFile(std::string* path);
  void CheckLogFileDate();
  void RotateExistingLog();
  // Log files of this handler's name in its directory, oldest first.
  std::vector<LogFileEntry> GetLogsAtLocation();
  std::vector<LogFileEntry> GetLogsBeforeMidnight();
  std::vector<LogFileEntry> DoGetLogsAtLocation();
  // Waits for a rotation another process is running (after a write timed
  // out on the log file's lock).
  void WaitForRotation();
  // Writes out the batched lines; they stay batched while the file is closed.
  void FlushBuffer();

  // Set on construction: a lock taken for every line would be one more
  // that a forked child could find held by a thread of the parent.
  const std::string executableName_;
  std::mutex mutex_;  // guards every field below and the stream
  std::string directory_;
  std::string baseName_;
  std::string extension_;
  std::string path_;
  std::ostringstream buffer_;
  int64_t lockTimeoutSeconds_ = 1;
  LogRecord lastRecord_;
  uint64_t repeatCount_ = 0;
  std::string pendingRepeatLine_;
  bool buffered_ = true;
  uint64_t flushBytes_ = 65536;
  uint64_t flushIntervalMs_ = 100;
  int64_t lastFlushTime_ = 0;  // 100-ns ticks since 1970
  FILE* lockFile_ = nullptr;
  int64_t lockWaitSeconds_ = 10;
  uint64_t maxSize_ = 134217728;
  int32_t maxRotations_ = 100;
  // Overall limit for taking the rotation lock.
  int64_t lockDeadlineSeconds_ = 60;
  // Nesting of RunUnderLogRotateLockFile on this handler: an inner run must
  // not release the lock its caller holds.
  int rotateLockDepth_ = 0;
  // In a forked child, the files the parent had open: closed when the child
  // opens its own or closes, not in the fork (a child that calls exec at
  // once does no more than it did before, and exec closes them).
  FILE* parentStream_ = nullptr;
  FILE* parentLockFile_ = nullptr;
};
