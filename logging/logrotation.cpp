// Rotation of the shared log file: copied into a dated file beside it and
// truncated in place (never renamed, so processes holding it open keep
// appending to the same file). A lock file in the same directory makes one
// process at a time rotate or list the directory.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "fileloghandler.h"
#include "logger.h"
#include "osutils.h"
#include "stringutils.h"

namespace {

constexpr size_t kCopyBlockSize = 16384;
constexpr size_t kCopyBufferSize = 1048576;

}  // namespace

bool FileLogHandler::TryEnsureLogRotateLockFile() {
  if (lockFile_ != nullptr) return true;
  std::string name = directory_ + "." + baseName_ + ".lock";
  // "w+" empties the file: through a link it would empty the link's target.
  lockFile_ = OpenSharedFileNoFollow(name, "w+");
  if (lockFile_ != nullptr) return true;
  int error = errno;
  LOG_ALWAYS(true, LOG_LEVEL_ERROR, "failed to create lockfile %s, cannot rotate logs (%s)",
             LoggedText(name).c_str(), OpenErrorText(error).c_str());
  return false;
}

bool FileLogHandler::RunUnderLogRotateLockFile(const std::function<void()>& action) {
  InFileLogHandlerScope scope;
  // Without a lock file, or when this handler already holds the lock (a
  // flock taken again on the same file would be released by the inner run).
  if (lockFile_ == nullptr || rotateLockDepth_ > 0) {
    action();
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lockDeadlineSeconds_);
  for (;;) {
    bool timedOut = false;
    if (LockFileWithTimeout(lockFile_, lockWaitSeconds_, &timedOut)) {
      struct Release {
        FileLogHandler* self;
        ~Release() {
          --self->rotateLockDepth_;
          UnlockFile(self->lockFile_);
        }
      } release{this};
      ++rotateLockDepth_;
      action();
      return true;
    }
    // A failure other than a time-out would fail the same way again.
    if (!timedOut || std::chrono::steady_clock::now() >= deadline) {
      LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Timed out waiting for logfile directory lock... forging ahead...");
      return false;
    }
    LOG_ALWAYS(true, LOG_LEVEL_VERBOSE, "Waiting for logfile directory lock...");
  }
}

void FileLogHandler::CheckLogFileSize(uint64_t extra) {
  if (stream_.load() == nullptr || lockFile_ == nullptr) return;
  uint64_t size = GetCurrentFileSize();
  if (size == 0 || size + extra < maxSize_) return;
  LOG_ALWAYS(true, LOG_LEVEL_VERBOSE, "Log file is %llu bytes, rotating...", static_cast<unsigned long long>(size));
  RunUnderLogRotateLockFile([this]() { RotateOpenLog(); });
  LOG_ALWAYS(true, LOG_LEVEL_VERBOSE, "... done!");
}

void FileLogHandler::RotateOpenLog() {
  FILE* log = stream_.load();
  if (lockFile_ == nullptr || log == nullptr) return;
  std::string target;
  if (!MakeUniqueDatedLogFile(&target)) return;
  LOG_ALWAYS(true, LOG_LEVEL_VERBOSE, "Rotating log into %s...", LoggedText(target).c_str());

  struct stat st {};
  bool haveTimes = fstat(fileno(log), &st) == 0;
  struct timespec times[2] = {};
  if (haveTimes) {
    times[0] = st.st_atim;
    times[1] = st.st_mtim;
  }

  FILE* copy = OpenSharedFileNoFollow(target, "a");
  if (copy == nullptr) {
    int error = errno;
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Failed to open backup log file %s: %s", LoggedText(target).c_str(),
               OpenErrorText(error).c_str());
    return;
  }
  std::vector<char> copyBuffer(kCopyBufferSize);
  setvbuf(copy, copyBuffer.data(), _IOFBF, copyBuffer.size());

  fflush(log);
  rewind(log);
  std::vector<char> block(kCopyBlockSize);
  bool complete = true;
  int error = 0;
  for (;;) {
    size_t n = fread(block.data(), 1, block.size(), log);
    if (n == 0) break;
    if (fwrite(block.data(), 1, n, copy) != n) {
      error = errno;
      complete = false;
      break;
    }
  }
  // A read error or a copy that cannot be written out in full must not be
  // taken for a complete copy: the log would be truncated and lines lost.
  if (complete && ferror(log)) {
    error = errno;
    complete = false;
  }
  if (fclose(copy) != 0 && complete) {
    error = errno;
    complete = false;
  }
  if (!complete) {
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Log file backup to %s failed: %s", LoggedText(target).c_str(),
               GetErrorString(error).c_str());
  }

  if (haveTimes && (times[1].tv_sec != 0 || times[1].tv_nsec != 0)) {
    if (utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      int timeError = errno;
      LOG_ALWAYS(true, LOG_LEVEL_WARNING, "Failed to restore timestamps on %s: %s", LoggedText(path_).c_str(),
                 GetErrorString(timeError).c_str());
    }
  }

  if (complete) TruncateFile(log, 0);
  // Reading and appending on one stream need a positioning call between them.
  clearerr(log);
  fseeko(log, 0, SEEK_END);
}

bool FileLogHandler::MakeUniqueDatedLogFile(std::string* path) {
  struct stat st {};
  time_t when = stat(path_.c_str(), &st) == 0 ? st.st_mtime : time(nullptr);
  char date[32] = "";
  FormatLocalTime(when, "-%Y%m%d", date, sizeof(date));
  std::string stem = directory_ + baseName_ + date;
  std::string candidate = stem + extension_;
  int i = 0;
  while (i < maxRotations_) {
    // A link, even a dangling one, is not a free name: the copy would be
    // written wherever it points.
    if (!FileExists(candidate) && !IsSymbolicLink(candidate)) break;
    ++i;
    char counter[16];
    snprintf(counter, sizeof(counter), "-%04d", i);
    candidate = stem + counter + extension_;
  }
  if (i >= maxRotations_) {
    LOG_ALWAYS(true, LOG_LEVEL_WARNING, "All %d existing files at %s%s exist, cannot rotate", maxRotations_,
               LoggedText(stem).c_str(), LoggedText(extension_).c_str());
    return false;
  }
  *path = candidate;
  return true;
}

void FileLogHandler::CheckLogFileDate() {
  if (lockFile_ == nullptr) return;
  for (const LogFileEntry& entry : GetLogsBeforeMidnight()) {
    if (entry.second != path_) continue;
    LOG_ALWAYS(true, LOG_LEVEL_VERBOSE, "Moving old log file out of the way...");
    RunUnderLogRotateLockFile([this]() { RotateExistingLog(); });
    LOG_ALWAYS(true, LOG_LEVEL_VERBOSE, "... done!");
    return;
  }
}

void FileLogHandler::RotateExistingLog() {
  if (lockFile_ == nullptr) return;
  FILE* log = OpenSharedFileNoFollow(path_, "r+");
  if (log == nullptr) {
    int error = errno;
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Failed to open log file %s (%s)", LoggedText(path_).c_str(),
               OpenErrorText(error).c_str());
    return;
  }
  stream_ = log;
  bool timedOut = false;
  if (LockFileWithTimeout(log, lockTimeoutSeconds_, &timedOut)) {
    RotateOpenLog();
    UnlockFile(log);
  } else {
    int error = timedOut ? EWOULDBLOCK : errno;
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Failed to open log file %s (%s)", LoggedText(path_).c_str(),
               GetErrorString(error).c_str());
  }
  // Anything still batched goes after the existing lines, never over them.
  fseeko(log, 0, SEEK_END);
  FlushPending();
  stream_ = nullptr;
  fclose(log);
}

std::vector<FileLogHandler::LogFileEntry> FileLogHandler::GetLogsAtLocation() {
  std::vector<LogFileEntry> logs;
  RunUnderLogRotateLockFile([&]() { logs = DoGetLogsAtLocation(); });
  return logs;
}

std::vector<FileLogHandler::LogFileEntry> FileLogHandler::DoGetLogsAtLocation() {
  std::vector<LogFileEntry> logs;
  for (const std::string& name : ListDirectory(directory_)) {
    if (name.compare(0, baseName_.size(), baseName_) != 0) continue;
    std::string rest = name.substr(baseName_.size());
    bool keep = rest == extension_;
    if (!keep) {
      // "-YYYYMMDD" and "-YYYYMMDD-NNNN" before the extension.
      size_t i = 0;
      while (i < rest.size() && (rest[i] == '-' || isdigit(static_cast<unsigned char>(rest[i])))) ++i;
      keep = i > 0 && i < rest.size() && rest[i] == '.' && rest.compare(i, std::string::npos, extension_) == 0;
    }
    if (!keep) continue;
    std::string path = directory_ + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      LOG_WARNING("Failed to get file attributes for %s", LoggedText(path).c_str());
      continue;
    }
    // Links and other entries that merely carry a log's name are not ours.
    if (!S_ISREG(st.st_mode)) continue;
    logs.emplace_back(static_cast<int64_t>(st.st_mtime), path);
  }
  std::stable_sort(logs.begin(), logs.end(),
                   [](const LogFileEntry& a, const LogFileEntry& b) { return a.first < b.first; });
  return logs;
}

std::vector<FileLogHandler::LogFileEntry> FileLogHandler::GetLogsBeforeMidnight() {
  std::vector<LogFileEntry> logs = GetLogsAtLocation();
  time_t midnight = 0;
  if (GetMidnightTime(&midnight)) {
    logs.erase(std::remove_if(logs.begin(), logs.end(),
                              [&](const LogFileEntry& e) { return e.first >= static_cast<int64_t>(midnight); }),
               logs.end());
  }
  return logs;
}

bool FileLogHandler::GetMidnightTime(time_t* midnight) {
  time_t now = time(nullptr);
  struct tm local {};
  {
    std::lock_guard<std::mutex> lock(localTimeMutex_);
    if (localtime_r(&now, &local) != nullptr) {
      local.tm_hour = 0;
      local.tm_min = 0;
      local.tm_sec = 0;
      local.tm_isdst = -1;
      *midnight = mktime(&local);
      return true;
    }
  }
  LOG_ALWAYS(true, LOG_LEVEL_ERROR, "The clock is broken.  I have no idea what today is.");
  return false;
}
