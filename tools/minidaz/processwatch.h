#pragma once

#include <sys/types.h>

#include <vector>

#include "fdutils_posix.h"

// Tells when one of some other processes (not necessarily children) ends:
// through process descriptors, which become readable when their process
// ends and so can wait in a poll beside other descriptors; where the kernel
// has none, by asking whether each process still runs.
class ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid) : ProcessWatch(std::vector<pid_t>{pid}) {}
  explicit ProcessWatch(const std::vector<pid_t>& pids);
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Readable once one of the processes ended; -1 when one of them has no
  // process descriptor.
  int Fd() const;
  // True once one of the processes ended (one that was gone at the start
  // included); a zombie counts as ended.
  bool Ended() const;
  // The processes that are stopped now (by a stop signal, or held by a
  // debugger): state T or t in /proc.
  std::vector<pid_t> Stopped() const;

 private:
  struct Watched {
    pid_t pid = 0;
    UniqueFd fd;
    bool goneAtStart = false;
  };
  static bool HasEnded(const Watched& watched);

  std::vector<Watched> watched_;
  UniqueFd any_;  // with several processes: readable once one descriptor is
};
