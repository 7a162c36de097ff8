/*
 * Opens files with close-on-exec set, locks and cuts them, names threads and answers system
 * queries. A stream from either open function can go to LockFileWithTimeout, which turns a
 * time-out into a deadline for FlockExclusiveUntil, and later to UnlockFile. Thread names live in
 * a thread-local buffer, so they need no lock. The page size is kept in an atomic after the first
 * query.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "fdutils_posix.h"
#include "logger.h"
#include "osutils.h"

// ---- Open files ----

FILE* OpenSharedFile(const std::string& fileName, const std::string& mode) {
  // Close-on-exec: a child program must not keep the file (or its lock).
  std::string fullMode = mode;
  if (fullMode.find('e') == std::string::npos) fullMode += 'e';
  return fopen(fileName.c_str(), fullMode.c_str());
}

FILE* OpenSharedFileNoFollow(const std::string& fileName, const std::string& mode) {
  const bool update = mode.find('+') != std::string::npos;
  int flags = O_CLOEXEC | O_NOFOLLOW;
  std::string streamMode;
  switch (mode.empty() ? '\0' : mode[0]) {
    case 'r':
      flags |= update ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    // An empty mode ends here too, so mode[0] below has a character to read.
    default:
      errno = EINVAL;
      return nullptr;
  }
  // Only the letter and '+' are passed on: "wb+" becomes "w+". Truncation is left to open, as
  // fdopen does none.
  streamMode = std::string(1, mode[0]) + (update ? "+" : "");
  int fd = open(fileName.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, streamMode.c_str());
  if (file == nullptr) {
    // close may change errno, and the caller should see why fdopen failed.
    int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

bool LockFileWithTimeout(FILE* file, int64_t timeoutSeconds, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (file == nullptr) return false;
  int fd = fileno(file);
  if (fd < 0) return false;

  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = Clock::time_point::max();
  // Whole seconds left before the clock's largest value. A longer time-out, such as
  // kLockWaitForever, would overflow when added, so it keeps the maximum as deadline.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
  if (timeoutSeconds <= 0) {
    deadline = start;
  } else if (timeoutSeconds < room) {
    deadline = start + std::chrono::seconds(timeoutSeconds);
  }
  if (FlockExclusiveUntil(fd, deadline) == 0) return true;
  if (errno == EWOULDBLOCK && timedOut != nullptr) *timedOut = true;
  return false;
}

bool UnlockFile(FILE* file) {
  if (file == nullptr) return false;
  int fd = fileno(file);
  return fd >= 0 && flock(fd, LOCK_UN) == 0;
}

bool TruncateFile(FILE* file, int32_t offset) {
  if (file == nullptr || offset < 0) return false;
  // Flushed before the cut, or buffered bytes written later would lengthen the file again.
  fflush(file);
  fseek(file, offset, SEEK_SET);
  return ftruncate(fileno(file), offset) == 0;
}

// ---- Threads ----

namespace {

// The calling thread's full name (the system keeps only 15 characters).
thread_local char threadName[256] = {};

}  // namespace

void SetCurrentThreadName(const std::string& name) {
  // A name over 15 characters would be refused whole, so it is cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  size_t length = std::min(name.size(), sizeof(threadName) - 1);
  memcpy(threadName, name.data(), length);
  threadName[length] = '\0';
}

std::string GetCurrentThreadName() {
  if (threadName[0] == '\0') snprintf(threadName, sizeof(threadName), "%u", static_cast<unsigned>(gettid()));
  return threadName;
}

void OnThreadStarted() {}

// ---- System queries ----

bool GetOSVersion(uint32_t& major, uint32_t& minor) {
  major = 0;
  minor = 0;
  struct utsname name;
  if (uname(&name) != 0) {
    LOG_ERROR("uname() failed: %s", GetErrorString(errno).c_str());
    return false;
  }
  unsigned readMajor = 0;
  unsigned readMinor = 0;
  if (sscanf(name.release, "%u.%u", &readMajor, &readMinor) != 2) {
    LOG_ERROR("Unrecognised kernel release '%s'", name.release);
    return false;
  }
  major = readMajor;
  minor = readMinor;
  return true;
}

uint64_t GetPageSize() {
  // Threads racing here store the same value, so relaxed order is enough.
  static std::atomic<uint64_t> cached{0};
  uint64_t size = cached.load(std::memory_order_relaxed);
  if (size == 0) {
    long reported = sysconf(_SC_PAGESIZE);
    size = reported > 0 ? static_cast<uint64_t>(reported) : 1;
    cached.store(size, std::memory_order_relaxed);
  }
  return size;
}

uint64_t RoundUpToPageSize(uint64_t size) {
  uint64_t page = GetPageSize();
  if (size == 0) return page;
  // With pages of 4096, 4096 stays and 4097 becomes 8192. Subtracting first avoids the overflow of
  // size + page - 1; zero would wrap and is handled above.
  return ((size - 1) / page + 1) * page;
}

int GetLastSocketError() { return errno; }

std::string GetPlatformName() { return "Linux"; }

std::string GetStackTrace() { return "<GetStackTrace not implemented>"; }

bool SupportsConsoleInput() { return true; }
