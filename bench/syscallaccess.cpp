/*
 * Gathers what decides whether this process may count system calls, and turns a failure into
 * words. OfThisProcess fills in the mount, the user and the paranoid level; the caller then adds
 * the errors it met in reading the trace point's id and opening the counter. SyscallCountRefusal
 * starts from those two errors, so it returns empty when both are 0, whatever the other fields
 * say.
 */
#include "syscallaccess.h"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

bool IsTracefs(const char* folder) {
  // The folder can exist with nothing mounted on it, so the file system's type is compared too.
  struct statfs fs {};
  return statfs(folder, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == TRACEFS_MAGIC;
}

bool Refused(int error) { return error == EACCES || error == EPERM; }

// Above 1 the kernel lets only root (or CAP_PERFMON) count its own events.
bool ParanoidStopsUser(const SyscallCountAccess& access) {
  return !access.root && access.paranoid && *access.paranoid > 1;
}

std::string ParanoidReason(const SyscallCountAccess& access) {
  // Dereferences paranoid, so it may be called only once ParanoidStopsUser has returned true.
  return "kernel.perf_event_paranoid is " + std::to_string(*access.paranoid) +
         " (a user that is not root counts only at 1 or less)";
}

}  // namespace

SyscallCountAccess SyscallCountAccess::OfThisProcess() {
  SyscallCountAccess access;
  access.tracefsMounted = IsTracefs("/sys/kernel/tracing") || IsTracefs("/sys/kernel/debug/tracing");
  access.root = geteuid() == 0;
  std::ifstream in("/proc/sys/kernel/perf_event_paranoid");
  int paranoid = 0;
  if (in >> paranoid) access.paranoid = paranoid;
  return access;
}

std::string SyscallCountRefusal(const SyscallCountAccess& access) {
  std::string reasons;
  auto add = [&](const std::string& reason) { reasons += (reasons.empty() ? "" : ", and ") + reason; };
  if (access.idError != 0) {
    if (!access.tracefsMounted) {
      add("tracefs is not mounted at /sys/kernel/tracing");
    } else if (Refused(access.idError) && !access.root) {
      add("tracefs is not readable by this user, who is not root");
    } else if (access.idError == ENOENT) {
      add("this kernel has no raw_syscalls:sys_enter trace point");
    } else {
      add(std::string("the raw_syscalls:sys_enter trace point's id cannot be read: ") +
          strerror(access.idError));
    }
    // Said now too, so that one run names everything to change.
    if (ParanoidStopsUser(access)) add(ParanoidReason(access));
  } else if (access.openError != 0) {
    // For example, EACCES at level 2 without root names the setting, while the same error as root
    // gives the errno text.
    if (Refused(access.openError) && ParanoidStopsUser(access)) {
      add(ParanoidReason(access));
    } else {
      add(std::string("perf_event_open of raw_syscalls:sys_enter failed") + (access.root ? " as root" : "") +
          ": " + strerror(access.openError));
    }
  }
  return reasons;
}
