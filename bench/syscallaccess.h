#pragma once

// What stands in the way of counting a thread's system calls (the kernel's
// raw_syscalls:sys_enter trace point through a perf event), in words that say
// what to change. The trace point's id is read from tracefs, which must be
// mounted and readable by the user; a user that is not root may then count a
// kernel trace point only while kernel.perf_event_paranoid is 1 or less.
#include <optional>
#include <string>

struct SyscallCountAccess {
  bool tracefsMounted = false;
  int idError = 0;              // errno of reading the trace point's id; 0: it was read
  int openError = 0;            // errno of perf_event_open; 0: it opened, or was not tried
  bool root = false;            // effective user id 0
  std::optional<int> paranoid;  // kernel.perf_event_paranoid, when readable

  // What this process finds now; the errors are left to the caller.
  static SyscallCountAccess OfThisProcess();
};

// Every obstacle found, or empty when none was.
std::string SyscallCountRefusal(const SyscallCountAccess& access);
