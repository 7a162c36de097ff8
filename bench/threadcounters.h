#pragma once

// What the threads of processes do while idle, counted rather than timed, so
// that the figure does not move with the machine's load: the times they went
// to sleep of their own accord (voluntary context switches: one per wake-up)
// and the system calls they made (the kernel's raw_syscalls:sys_enter trace
// point, counted per thread through a perf event; a machine may not let a
// process count it, which the counters then say).
//
// Only the threads that tick are counted: the transport's own threads
// (ZMQbg/...) and the allocator's background threads (jemalloc_bg_thd) wake
// for what the ticks send, as often as the ticks of different threads fall
// apart in time (an I/O thread takes the sends of threads that tick together
// in one wake-up), not for what a tick does.
//
// Threads: one owner; the counters are opened, read and closed on its thread.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct IdleCounts {
  int64_t wakes = -1;     // -1: not counted
  int64_t syscalls = -1;  // -1: not counted
};

class ThreadCounters {
 public:
  // The ticking threads that `pids` have now (the programs measured).
  static ThreadCounters OfProcesses(const std::vector<uint32_t>& pids);
  // The calling thread alone (a loop of the floor).
  static ThreadCounters OfThisThread();
  ~ThreadCounters();
  ThreadCounters(ThreadCounters&& other) noexcept;
  ThreadCounters& operator=(ThreadCounters&&) = delete;
  ThreadCounters(const ThreadCounters&) = delete;
  ThreadCounters& operator=(const ThreadCounters&) = delete;

  // The counts so far (system calls since the counters were opened, wake-ups
  // since each thread began): the difference of two readings is what the
  // threads did between them. A count that cannot be read is -1.
  IdleCounts Read() const;
  // Why the system calls are not counted; empty when they are.
  const std::string& SyscallsUnavailable() const { return syscallsUnavailable_; }

 private:
  ThreadCounters() = default;
  bool own_ = false;
  std::vector<std::string> statusPaths_;  // /proc/PID/task/TID/status of each thread
  std::vector<int> fds_;                  // one perf event per thread (one for this process)
  std::string syscallsUnavailable_;
};
