/*
 * Turns log records into lines and appends them to one file, under a file lock as well as mutex_.
 * A record goes through Write, which opens the file when none is open, builds the line and either
 * gathers it in buffer_ or hands it on; FlushStream then locks the file, has its size checked,
 * writes and flushes. The flush, open and close helpers take no mutex themselves: the caller must
 * hold mutex_. While an InFileLogHandlerScope is set Write returns at once, so messages logged
 * from inside the handler don't come back to a mutex already held.
 */
#include "fileloghandler.h"

#include <pthread.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "logger.h"
#include "osutils.h"
#include "process.h"
#include "stringutils.h"

namespace {

LogRecord EmptyRecord() {
  LogRecord record;
  record.file = nullptr;
  record.function = nullptr;
  record.level = 0;
  return record;
}

}  // namespace

std::mutex FileLogHandler::localTimeMutex_;

FileLogHandler::FileLogHandler(Logger* owner)
    : BaseStdioLogHandler(owner, LOG_TARGET_FILE), executableName_(GetExecutableName()) {
  static std::once_flag forkWatched;
  std::call_once(forkWatched, [] {
    // Taken before a fork and released on both sides, so no fork happens while a thread is inside
    // localtime_r, whose C library lock would stay locked in the child. Registered once per
    // process: a second registration would lock the mutex twice in one fork and hang.
    pthread_atfork([] { localTimeMutex_.lock(); }, [] { localTimeMutex_.unlock(); },
                   [] { localTimeMutex_.unlock(); });
  });
  lastRecord_ = EmptyRecord();
  // Only sets the name; the file is opened by the first Write.
  SetFileName(GetDefaultLogFileName());
  lastFlushTime_ = LogTimeNow();
}

FileLogHandler::~FileLogHandler() {
  InFileLogHandlerScope scope;
  std::lock_guard<std::mutex> lock(mutex_);
  FlushPending();
  CloseFiles();
}

std::string FileLogHandler::GetDefaultLogFileName() { return GetUserConfigDirectory() + "logfile.txt"; }

void FileLogHandler::SetFileName(const std::string& path) {
  InFileLogHandlerScope scope;
  std::lock_guard<std::mutex> lock(mutex_);
  // Lines logged before the change belong in the old file.
  FlushPending();
  lastRecord_ = EmptyRecord();
  CloseFiles();
  directory_ = GetDirectoryName(path);
  std::string name = GetBaseName(path);
  // The last dot splits the name: "app.old.log" gives "app.old" and ".log". The dot stays with the
  // extension, so joining the parts restores the name.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    baseName_ = name;
    extension_.clear();
  } else {
    baseName_ = name.substr(0, dot);
    extension_ = name.substr(dot);
  }
  if (directory_ == "./" || directory_ == ".\\") {
    path_ = baseName_ + extension_;
  } else {
    path_ = directory_ + baseName_ + extension_;
  }
}

std::string FileLogHandler::GetFileName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

void FileLogHandler::SetBuffered(bool buffered) {
  InFileLogHandlerScope scope;
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffered == buffered_) return;
  // Text gathered so far goes out before the mode changes, ahead of lines that will be written
  // directly.
  FlushBuffer();
  buffered_ = buffered;
}

bool FileLogHandler::IsBuffered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffered_;
}

void FileLogHandler::SetMaxSize(uint64_t maxSize) {
  InFileLogHandlerScope scope;
  std::lock_guard<std::mutex> lock(mutex_);
  maxSize_ = maxSize;
  FILE* stream = stream_.load();
  if (stream != nullptr && LockFileWithTimeout(stream, lockWaitSeconds_, nullptr)) {
    // Applies the new limit at once, with no bytes about to be added. If the lock can't be had in
    // time, the next FlushStream checks against it.
    CheckLogFileSize(0);
    UnlockFile(stream);
  }
}

uint64_t FileLogHandler::GetMaxSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxSize_;
}

void FileLogHandler::FormatLocalTime(time_t when, const char* format, char* out, size_t size) {
  std::lock_guard<std::mutex> lock(localTimeMutex_);
  struct tm local {};
  // When the conversion fails, out is left as it was, so callers fill it with a fallback first.
  if (localtime_r(&when, &local) != nullptr) strftime(out, size, format, &local);
}

void FileLogHandler::AfterForkInChild() {
  if (InFileLogHandlerScope::IsSet()) return;
  // Another thread may have held the mutex at the fork, and that thread doesn't exist in the child
  // to release it, so a fresh one is built in place.
  new (&mutex_) std::mutex;
  rotateLockDepth_ = 0;
  // The inherited files are only set aside here. With stream_ null, the next Write opens the
  // child's own stream, and EnsureFile closes these first.
  parentStream_ = stream_.exchange(nullptr);
  parentLockFile_ = lockFile_;
  lockFile_ = nullptr;
}

void FileLogHandler::Write(const LogRecord& record) {
  if (InFileLogHandlerScope::IsSet()) return;
  InFileLogHandlerScope scope;
  // Comes before the test for an empty record, so such a record opens the file and writes its
  // header but adds no line.
  if (!EnsureFile()) return;
  if (record.IsEmpty()) return;

  // Time and "<executable~thread> ".
  std::ostringstream line;
  WriteAnsiColor(line, LOG_COLOR_DIM);
  // Worked out once a second on each thread: the conversion holds the lock
  // a fork waits for (localTimeMutex_).
  static thread_local time_t hmsSecond = -1;
  static thread_local char hms[16];
  // Record times count 100 ns steps: 1234567890 is second 123, and the division by 10000 below
  // gives 123456 ms, hence ".456".
  const time_t second = static_cast<time_t>(record.time / 10000000);
  if (second != hmsSecond) {
    snprintf(hms, sizeof(hms), "000000");
    FormatLocalTime(second, "%H%M%S", hms, sizeof(hms));
    hmsSecond = second;
  }
  char millis[8];
  snprintf(millis, sizeof(millis), ".%03d", static_cast<int>((record.time / 10000) % 1000));
  line << hms << millis << " <" << executableName_ << "~" << GetCurrentThreadName() << "> ";

  // Tag, level letter, file place, text.
  auto writeBody = [&]() {
    WriteAnsiColor(line, LOG_COLOR_MAGENTA);
    if (record.tag != nullptr) line << record.tag;
    line << LevelLetter(record.level) << " ";
    WriteFilePlace(line, record);
    WriteAnsiColor(line, LevelColor(record.level));
    line << record.message;
    WriteAnsiColor(line, LOG_COLOR_NORMAL);
  };

  std::unique_lock<std::mutex> lock(mutex_);
  // A repeat replaces the pending line instead of adding one: after three repeats only "(repeated
  // 3 times)" is pending, with the time of the latest. It reaches the file through FlushPending.
  if (buffered_ && lastRecord_.Matches(record)) {
    ++repeatCount_;
    writeBody();
    line << " (repeated " << repeatCount_ << (repeatCount_ > 1 ? " times" : " time") << ")\n";
    pendingRepeatLine_ = line.str();
    return;
  }
  if (repeatCount_ > 0) {
    FlushPending();
  } else {
    lastRecord_ = record;
  }
  lock.unlock();

  writeBody();
  line << "\n";

  lock.lock();
  if (buffered_) {
    buffer_ << line.str();
    // Milliseconds become 100 ns steps: an interval of 500 adds 5000000. The test runs only when a
    // line arrives; no timer flushes an idle buffer.
    int64_t due = lastFlushTime_ + static_cast<int64_t>(flushIntervalMs_) * 10000;
    if (static_cast<uint64_t>(buffer_.tellp()) >= flushBytes_ || LogTimeNow() >= due) FlushBuffer();
  } else {
    // Under the mutex too: the stream and the fields FlushStream uses are
    // shared with SetFileName and the other writers.
    FlushStream(line.str());
  }
}

void FileLogHandler::FlushBuffer() {
  // With no open stream the text stays in buffer_ for a later flush.
  if (stream_.load() == nullptr) return;
  FlushStream(buffer_.str());
  buffer_.str("");
}

void FileLogHandler::FlushPending() {
  if (stream_.load() == nullptr) return;
  // The buffer goes first, since it may hold the line that the pending repeat line refers to.
  if (buffered_) FlushBuffer();
  if (repeatCount_ == 0) return;
  repeatCount_ = 0;
  lastRecord_ = EmptyRecord();
  FlushStream(pendingRepeatLine_);
}

void FileLogHandler::FlushStream(const std::string& text) {
  FILE* stream = stream_.load();
  if (stream == nullptr) return;
  InFileLogHandlerScope scope;
  bool timedOut = false;
  bool locked = LockFileWithTimeout(stream, lockTimeoutSeconds_, &timedOut);
  // Also checked when locking failed for a reason other than a timeout; after a timeout another
  // holder may be working on the file, so the check is skipped for this text.
  if (locked || !timedOut) CheckLogFileSize(text.size());
  if (!locked && timedOut) {
    WaitForRotation();
    locked = LockFileWithTimeout(stream, lockTimeoutSeconds_, &timedOut);
    if (!locked && timedOut) {
      LOG_ALWAYS(true, LOG_LEVEL_ERROR, "log stream %s is stuck, writing anyway", LoggedText(path_).c_str());
    }
  }
  // A size rotation may have replaced nothing but the contents; the stream
  // is still the same.
  fputs(text.c_str(), stream);
  // Must come before the unlock, or the bytes could leave the stdio buffer while another process
  // holds the lock.
  fflush(stream);
  if (locked) UnlockFile(stream);
  lastFlushTime_ = LogTimeNow();
}

void FileLogHandler::WaitForRotation() {
  // Our own rotation lock is held by the caller: nothing to wait for.
  if (lockFile_ == nullptr || rotateLockDepth_ > 0) return;
  // The lock is taken only to learn that its holder is done, and given back at once. A wait of up
  // to a second passes silently; a longer one is logged.
  if (LockFileWithTimeout(lockFile_, 1, nullptr)) {
    UnlockFile(lockFile_);
    return;
  }
  LOG_ALWAYS(true, LOG_LEVEL_ERROR, "waiting for log rotation on %s", LoggedText(path_).c_str());
  if (LockFileWithTimeout(lockFile_, lockWaitSeconds_, nullptr)) UnlockFile(lockFile_);
}

std::string FileLogHandler::OpenErrorText(int error) {
  // O_NOFOLLOW reports a link as ELOOP, whose own text misleads.
  return error == ELOOP ? "a symbolic link, refused" : GetErrorString(error);
}

bool FileLogHandler::EnsureFile() {
  InFileLogHandlerScope scope;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_.load() != nullptr) return true;
  CloseParentFiles();
  path_ = directory_ + baseName_ + extension_;
  if (TryEnsureFile()) return true;
  // Saved before logging, which may change errno.
  int error = errno;
  LOG_ALWAYS(true, LOG_LEVEL_ERROR, "*** failed to open log stream: %s (%s)", LoggedText(path_).c_str(),
             OpenErrorText(error).c_str());
  if (directory_ == GetUserConfigDirectory() && baseName_ == "logfile") return false;
  // The fallback keeps directory and extension: "/x/app.log" becomes "/x/logfile.log". The new
  // base name stays for later attempts, even if this one fails too.
  baseName_ = "logfile";
  path_ = directory_ + baseName_ + extension_;
  if (TryEnsureFile()) return true;
  error = errno;
  LOG_ALWAYS(true, LOG_LEVEL_ERROR, "failed to open fallback %s (%s)", LoggedText(path_).c_str(),
             OpenErrorText(error).c_str());
  path_.clear();
  return false;
}

bool FileLogHandler::TryEnsureFile() {
  // Done before the open, so the stream below belongs to whatever file the check leaves at path_.
  if (TryEnsureLogRotateLockFile()) CheckLogFileDate();
  // Never through a link: whoever placed it would choose what we append to.
  FILE* stream = OpenSharedFileNoFollow(path_, "a+");
  if (stream == nullptr) return false;
  stream_ = stream;
  if (!LockFileWithTimeout(stream, lockTimeoutSeconds_, nullptr)) {
    CloseFiles();
    // Set after CloseFiles, whose fclose calls may change errno; EnsureFile reads it for its
    // message.
    errno = EDEADLK;
    return false;
  }
  // Read before the header is written, after which the size would no longer be 0; only a file that
  // was empty gets the "Logging to" message.
  uint64_t size = GetCurrentFileSize();
  WriteHeader();
  UnlockFile(stream);
  if (size == 0) LOG_ALWAYS(true, LOG_LEVEL_INFO, "Logging to %s", LoggedText(path_).c_str());
  return true;
}

void FileLogHandler::WriteHeader() {
  FILE* stream = stream_.load();
  char started[256] = "";
  FormatLocalTime(time(nullptr), "%c", started, sizeof(started));
  std::string header = "*** " + executableName_ + " pid " + std::to_string(GetCurrentPid()) +
                       " started logging at " + started + "\n";
  fputs(header.c_str(), stream);
  fflush(stream);
}

void FileLogHandler::CloseFiles() {
  FILE* stream = stream_.exchange(nullptr);
  if (stream != nullptr) fclose(stream);
  if (lockFile_ != nullptr) {
    fclose(lockFile_);
    lockFile_ = nullptr;
  }
  CloseParentFiles();
}

void FileLogHandler::CloseParentFiles() {
  if (parentStream_ != nullptr) {
    // Drops text copied from the parent's stdio buffer at the fork; fclose would otherwise write
    // it a second time.
    __fpurge(parentStream_);  // the parent writes what it was writing
    fclose(parentStream_);
    parentStream_ = nullptr;
  }
  if (parentLockFile_ != nullptr) {
    fclose(parentLockFile_);
    parentLockFile_ = nullptr;
  }
}

uint64_t FileLogHandler::GetCurrentFileSize() {
  FILE* stream = stream_.load();
  if (stream == nullptr) return 0;
  struct stat st {};
  if (fstat(fileno(stream), &st) == 0) return static_cast<uint64_t>(st.st_size);
  int error = errno;
  LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Failed to query log file %s size: %s", LoggedText(path_).c_str(),
             GetErrorString(error).c_str());
  // Fallback when fstat fails. The stream is in append mode, so moving its position doesn't change
  // where later writes land.
  if (fseeko(stream, 0, SEEK_END) != 0) return 0;
  off_t end = ftello(stream);
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}
