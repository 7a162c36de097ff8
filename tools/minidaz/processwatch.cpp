#include "processwatch.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

ProcessWatch::ProcessWatch(pid_t pid) : pid_(pid), fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {
  if (!fd_.IsValid()) goneAtStart_ = errno == ESRCH;
}

bool ProcessWatch::Ended() const {
  if (goneAtStart_) return true;
  if (fd_.IsValid()) {
    pollfd ended{fd_.Get(), POLLIN, 0};
    return poll(&ended, 1, 0) > 0;
  }
  if (kill(pid_, 0) != 0 && errno == ESRCH) return true;
  // An ended process that its parent has not waited for yet still answers
  // the signal test: its state in /proc says so ("pid (name) Z ...").
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t name = line.rfind(')');
  return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'Z';
}
