#include "processwatch.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

ProcessWatch::ProcessWatch(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    Watched watched;
    watched.pid = pid;
    watched.fd = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!watched.fd.IsValid()) watched.goneAtStart = errno == ESRCH;
    watched_.push_back(std::move(watched));
  }
  const bool allHaveFds =
      std::all_of(watched_.begin(), watched_.end(), [](const Watched& w) { return w.fd.IsValid(); });
  if (watched_.size() < 2 || !allHaveFds) return;
  // An epoll descriptor is readable while one of its descriptors is.
  any_ = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  for (const Watched& watched : watched_) {
    epoll_event event{};
    event.events = EPOLLIN;
    if (any_.IsValid() && epoll_ctl(any_.Get(), EPOLL_CTL_ADD, watched.fd.Get(), &event) != 0) any_.Reset();
  }
}

int ProcessWatch::Fd() const {
  if (watched_.size() == 1) return watched_[0].fd.Get();
  return any_.Get();
}

bool ProcessWatch::Ended() const { return std::any_of(watched_.begin(), watched_.end(), HasEnded); }

// The state letter of a process ("pid (name) S ..."), '?' when it is gone.
static char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '?';
  const size_t name = line.rfind(')');
  return name != std::string::npos && name + 2 < line.size() ? line[name + 2] : '?';
}

std::vector<pid_t> ProcessWatch::Stopped() const {
  std::vector<pid_t> stopped;
  for (const Watched& watched : watched_) {
    const char state = ProcessState(watched.pid);
    if (state == 'T' || state == 't') stopped.push_back(watched.pid);
  }
  return stopped;
}

bool ProcessWatch::HasEnded(const Watched& watched) {
  if (watched.goneAtStart) return true;
  if (watched.fd.IsValid()) {
    pollfd ended{watched.fd.Get(), POLLIN, 0};
    return poll(&ended, 1, 0) > 0;
  }
  if (kill(watched.pid, 0) != 0 && errno == ESRCH) return true;
  // An ended process that its parent has not waited for yet still answers
  // the signal test: its state in /proc says so ("pid (name) Z ...").
  const char state = ProcessState(watched.pid);
  return state == '?' || state == 'Z';
}
