/*
 * Counts how often threads wake and how many system calls they enter, for the threads of given
 * processes or for the calling thread alone. The two factories read the trace point's id, open a
 * perf counter per thread and keep the descriptors, which the destructor closes. Read then sums
 * voluntary context switches and counter values. Both are running totals, so the figure for a
 * window is the difference of two readings. System calls can be unavailable while wake-ups are
 * still counted.
 */
#include "threadcounters.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "syscallaccess.h"

namespace {

// The trace point's id, from tracefs; 0, with the error in `access`, when
// it cannot be read.
uint64_t SyscallEnterId(SyscallCountAccess& access) {
  for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                           "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
    char text[32] = {};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const int error = fd < 0 ? errno : 0;
    // One byte stays free so that the zeroed buffer ends in a terminator for strtoull.
    const ssize_t length = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
    if (fd >= 0) close(fd);
    const uint64_t id = length > 0 ? strtoull(text, nullptr, 10) : 0;
    if (id != 0) {
      access.idError = 0;  // the first place may have failed
      return id;
    }
    // The first place's error: the second is mostly absent.
    if (access.idError == 0) access.idError = error != 0 ? error : EIO;
  }
  return 0;
}

// A counter of the trace point for thread `tid` (0: the calling thread);
// -1, with the error in `access`, when refused.
int OpenSyscallCounter(uint64_t id, pid_t tid, SyscallCountAccess& access) {
  perf_event_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof(attr);
  attr.config = id;
  // The two -1 mean whichever CPU the thread runs on, and no event group. The zeroed attr leaves
  // the event enabled, so it counts from this call on.
  const long fd = syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd < 0) {
    access.openError = errno;
    return -1;
  }
  return static_cast<int>(fd);
}

// A thread that wakes for the ticks' sends rather than on a schedule of its own.
bool ServesTheTicks(const std::filesystem::path& task) {
  std::ifstream in(task / "comm");
  std::string name;
  std::getline(in, name);
  return name.rfind("ZMQbg/", 0) == 0 || name.rfind("jemalloc_bg_thd", 0) == 0;
}

int64_t VoluntarySwitches(const std::string& statusPath) {
  std::ifstream in(statusPath);
  std::string line;
  const std::string key = "voluntary_ctxt_switches:";
  while (std::getline(in, line)) {
    // Matching at position 0 keeps out the nonvoluntary_ctxt_switches line, which contains the
    // same key.
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

}  // namespace

ThreadCounters ThreadCounters::OfProcesses(const std::vector<uint32_t>& pids) {
  ThreadCounters counters;
  SyscallCountAccess access = SyscallCountAccess::OfThisProcess();
  const uint64_t id = SyscallEnterId(access);
  for (uint32_t pid : pids) {
    std::error_code ec;
    // The threads are listed once, here, so one started later is in no figure. With ec, a process
    // already gone adds no threads instead of throwing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      if (ServesTheTicks(task.path())) continue;
      counters.statusPaths_.push_back((task.path() / "status").string());
      // After the first failed open no other is tried, since a sum lacking a thread would be too
      // low. The status paths are still collected for the wake-ups.
      if (id == 0 || access.openError != 0) continue;
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      const int fd = OpenSyscallCounter(id, tid, access);
      if (fd >= 0) counters.fds_.push_back(fd);
    }
  }
  counters.syscallsUnavailable_ = SyscallCountRefusal(access);
  return counters;
}

ThreadCounters ThreadCounters::OfThisThread() {
  ThreadCounters counters;
  counters.own_ = true;
  SyscallCountAccess access = SyscallCountAccess::OfThisProcess();
  const uint64_t id = SyscallEnterId(access);
  if (id != 0) {
    const int fd = OpenSyscallCounter(id, 0, access);
    if (fd >= 0) counters.fds_.push_back(fd);
  }
  counters.syscallsUnavailable_ = SyscallCountRefusal(access);
  return counters;
}

ThreadCounters::~ThreadCounters() {
  for (int fd : fds_) close(fd);
}

ThreadCounters::ThreadCounters(ThreadCounters&& other) noexcept
    : own_(other.own_),
      statusPaths_(std::move(other.statusPaths_)),
      fds_(std::move(other.fds_)),
      syscallsUnavailable_(std::move(other.syscallsUnavailable_)) {
  // The descriptors now belong to this object; the other's destructor must find none, or it would
  // close them here too.
  other.fds_.clear();
}

IdleCounts ThreadCounters::Read() const {
  IdleCounts counts;
  if (own_) {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) counts.wakes = usage.ru_nvcsw;
  } else {
    counts.wakes = 0;
    for (const std::string& path : statusPaths_) {
      const int64_t wakes = VoluntarySwitches(path);
      // A thread that has ended voids the whole figure, because a sum without it could fall below
      // an earlier reading.
      if (wakes < 0) {
        counts.wakes = -1;
        break;
      }
      counts.wakes += wakes;
    }
  }
  if (syscallsUnavailable_.empty()) {
    counts.syscalls = 0;
    for (int fd : fds_) {
      uint64_t value = 0;
      if (read(fd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
        counts.syscalls = -1;
        break;
      }
      counts.syscalls += static_cast<int64_t>(value);
    }
  }
  return counts;
}
