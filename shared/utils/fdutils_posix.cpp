/*
 * Closes owned descriptors and takes flock locks, retrying when a signal interrupts and optionally
 * giving up at a deadline.
 */
#include "fdutils_posix.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

bool UniqueFd::Reset() {
  if (fd_ < 0) return true;
  int fd = fd_;
  // Cleared before close, so a failed close is never repeated on a number that may already be
  // reused.
  fd_ = -1;
  return close(fd) == 0;
}

int FlockUninterrupted(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

int FlockExclusiveUntil(int fd, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (deadline == Clock::time_point::max()) return FlockUninterrupted(fd, LOCK_EX);
  for (;;) {
    // Tried before the clock is read, so even a past deadline gets one attempt.
    if (FlockUninterrupted(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK) return -1;
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      errno = EWOULDBLOCK;
      return -1;
    }
    // The holder is another open file; give it time rather than spin.
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(1), deadline - now));
  }
}
