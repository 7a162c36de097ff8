#pragma once

#include <sys/types.h>

#include "fdutils_posix.h"

// Tells when another process (not necessarily a child) ends: through a
// process descriptor, which becomes readable when the process ends and so
// can wait in a poll beside other descriptors; where the kernel has none,
// by asking whether the process still runs.
class ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid);
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Readable once the process ended; -1 without a process descriptor.
  int Fd() const { return fd_.Get(); }
  // True once the process ended (a process that was gone at the start
  // included); a zombie counts as ended.
  bool Ended() const;

 private:
  pid_t pid_;
  UniqueFd fd_;
  bool goneAtStart_ = false;
};
