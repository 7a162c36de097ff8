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
class FileLogHandler : public BaseStdioLogHandler {
 public:
  explicit FileLogHandler(Logger* owner);
  ~FileLogHandler() override;

  void Write(const LogRecord& record) override;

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
  void CloseFiles();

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

  // Any thread may log: mutex_ guards every field below and the stream.
  std::mutex mutex_;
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
};
